#include "update_flow.hpp"

namespace qg {

void check_for_updates(AppState&) {}

void show_version_dialog(AppState&) {}

void update_step() {}

bool update_busy() { return false; }

void cancel_update(AppState&) {}

int offer_staged_update(AppState&) { return 0; }

void close_update_flow() {}

}  // namespace qg
