#pragma once

#include <span>

namespace qg {

// A reader the package runs on: its model code (what the InkView model text
// reduces to, and the key of update compatibility rules), its name and the
// oldest firmware API it works with.
struct ReaderModel {
    const char* model_code;
    const char* reader;
    unsigned min_firmware_api;
};

std::span<const ReaderModel> reader_models();

// 0 for unknown or older firmware than 6.10, 610 for 6.10, 611 for newer.
unsigned firmware_api(const char* firmware);

// The table entry the InkView model text names, or nullptr.
const ReaderModel* find_reader_model(const char* model);

bool reader_supported(const char* model, const char* firmware);

}  // namespace qg
