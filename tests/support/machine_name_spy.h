// A spy on one call of the node services: nodehost_machine_name, which the
// library must hand its caller's two values unchanged. The program that
// links the spy defines the call itself (exported from the executable, so
// that libpvn.so binds to it), records the values and hands the call on to
// the real services.
#ifndef PVN_TESTS_SUPPORT_MACHINE_NAME_SPY_H
#define PVN_TESTS_SUPPORT_MACHINE_NAME_SPY_H

#include <cstdint>

namespace pvn::machine_name_spy {

// Calls since the last reset, and the values of the last one.
uint32_t calls(uint32_t *value1, uint32_t *value2);
void reset();

}  // namespace pvn::machine_name_spy

#endif
