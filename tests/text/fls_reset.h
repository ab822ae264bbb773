// Between tests: the error text library's tables go back to their
// built-in texts (overlaid again on next use) and pvn_get_fls closes the
// message file it holds open.
#ifndef PVN_TESTS_TEXT_FLS_RESET_H
#define PVN_TESTS_TEXT_FLS_RESET_H

#include <cstddef>

#include "text/fls.h"

namespace pvn {

inline void fls_test_reset() {
  fls_close_error_file();
  for (MessageTable *table : {&fls_prefix_table(), &fls_text_table()}) {
    table->state = kTableNotOverlaid;
    for (std::size_t i = 0; table->entries[i].number != TRS_ENTRY_END_NUMBER; ++i) {
      table->entries[i].text = 0;
    }
  }
}

}  // namespace pvn

#endif
