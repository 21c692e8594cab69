#pragma once

#include <string>

namespace qgemu {

// Inside an emulated reader, "/mnt/ext1" and "/ebrmain" are the folders
// mnt/ext1 and ebrmain of reader_dir; everything else is the machine's own,
// /tmp included. The calling process moves into a private mount namespace
// (with a user namespace of its own when it is not the superuser, in which
// it keeps its user and group id) and prepends "/ebrmain/lib" to
// LD_LIBRARY_PATH, where the emulated reader's libinkview.so lies. Meant to
// be followed by an exec: the program then runs without any privilege it
// did not have. Returns false with the reason.
bool enter_emulated_reader(const std::string& reader_dir, std::string& error);

}  // namespace qgemu
