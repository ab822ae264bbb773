// The scan: not running yet.
#include "services/pdb/engine.h"

namespace pvn::pdb {

void Engine::scan_step(std::chrono::milliseconds) {}
void Engine::scan_thread_main() {}

}  // namespace pvn::pdb
