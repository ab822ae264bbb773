/* The public header compiled as C, with a small use of it. */
#include <stdio.h>

#include "include/pvn.h"

int main(void) {
  DbAddress address = {PVN_MACH_FLOAT, 1, 2, 3, 0, 4};
  Group *group = pvn_define_group(1, 0);
  uint32_t handle;
  float value = 0.0f;
  if (group == NULL) return 1;
  handle = pvn_define_ntf(group, "NODE", "FT101", "F_CV", &address);
  if (handle == PVN_NO_HANDLE || pvn_query_item_size(group, handle) != 4) return 2;
  if (pvn_get_float(group, handle, &value) == 0) return 3; /* no data yet */
  pvn_delete_group(group);
  if (sizeof(DbAddress) != 10) return 4;
  puts("ok");
  return 0;
}
