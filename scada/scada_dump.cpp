// A SCADA node's part of the console dump: its head fields and one line
// per item with its address, error and value.
#include <cstdio>
#include <cstring>
#include <string>

#include "platform/langapi.h"
#include "scada/scada_node.h"
#include "text/console.h"

namespace pvn {

namespace {

// 80 characters of formatted value plus the NUL.
constexpr size_t kValueTextSize = 81;

// A signed 16-bit field as the dump shows it: widened with its sign.
unsigned widened(int16_t value) { return static_cast<unsigned>(static_cast<int32_t>(value)); }

// This checks the contents of the names, not their pointers. A defined item whose tag and field
// are both empty strings and whose TYPE is 0 is also shown as deleted.
bool item_deleted(const ScadaNode *node, int i) {
  return node->fms.tag_names[i][0] == '\0' && node->fms.field_names[i][0] == '\0' &&
         node->fms.addresses[i].TYPE == 0;
}

// The value column: a text item's text (up to SIZE bytes or its first
// zero), a float with three decimals, nothing for other types or no data.
std::string value_text(const ScadaNode *node, int i) {
  // Nothing is shown before the first successful read or while the buffer is absent.
  if (node->data_valid == 0 || node->fms.data == nullptr) return {};
  const DbAddress &a = node->fms.addresses[i];
  const uint8_t *value = node->values[i];
  if (value == nullptr || a.SIZE <= 0) return {};
  // Only the low four bits of MACH select the type; the high bits are ignored here but printed
  // whole in the MACH column.
  switch (a.MACH & 0x0F) {
    case PVN_MACH_TEXT: {
      size_t len = 0;
      while (len < static_cast<size_t>(a.SIZE) && value[len] != 0) ++len;
      return std::string(reinterpret_cast<const char *>(value), len);
    }
    case PVN_MACH_FLOAT: {
      // A float needs four bytes; a shorter item gets an empty value column.
      if (a.SIZE < 4) return {};
      float f;
      std::memcpy(&f, value, 4);
      char text[kValueTextSize];
      // Three decimals in a field of at most 80 characters; a formatting failure leaves the column
      // empty.
      if (langapi_format_double(static_cast<double>(f), 3, kValueTextSize - 1, text) != 0)
        return {};
      return text;
    }
    default:
      return {};
  }
}

}  // namespace

void scada_dump(const ScadaNode *node, unsigned slot) {
  console_print("  -----------------------------------------------\r\n");
  console_print("  Dumping node [%s] \r\n", node->name);
  console_print("  PDBSN = %ld \r\n", static_cast<long>(uint32_t{node->fms.pdbsn}));
  console_print("  detect_changes = %d \r\n", int{node->detect_changes});
  console_print("  need_lookup = %d \r\n", int{node->need_lookup});
  console_print("  data_valid = %d \r\n", int{node->data_valid});
  console_print("  bufsize = %d \r\n", static_cast<int>(uint32_t{node->fms.bufsize}));
  console_print("  %d NTFs are allocated for this node; %d are currently in use \r\n",
                int{node->capacity}, int{node->in_use});
  console_print("  FMS item count is %d\r\n", int{node->fms.count});
  // The status is shown as a signed 16-bit value widened to unsigned: 0xFFFF prints as 4294967295
  // where unsigned is 32 bits.
  console_print("  Master error for this node is %u\r\n",
                widened(static_cast<int16_t>(node->status)));
  console_print("  The NTFs for this node are listed below:\r\n");
  console_print("  HANDLE     TAG    FIELD TYPE  IPN  FID INDEX SIZE MACH ERROR VALUE\r\n");
  // A run of consecutive deleted items collapses into one line showing the first index of the run;
  // the next live item ends the run.
  bool in_deleted_run = false;
  for (int i = 0; i < node->fms.count; ++i) {
    if (item_deleted(node, i)) {
      if (!in_deleted_run) console_print("  %3d  <* one or more deleted items *>\r\n", i);
      in_deleted_run = true;
    } else {
      in_deleted_run = false;
      const DbAddress &a = node->fms.addresses[i];
      // snprintf cuts the tag to 30 and the field to 19 characters so the columns keep their
      // widths.
      char tag[31], field[20];
      std::snprintf(tag, sizeof tag, "%s", node->fms.tag_names[i]);
      std::snprintf(field, sizeof field, "%s", node->fms.field_names[i]);
      std::string value = value_text(node, i);
      // The handle is slot times 65536 plus the item index, printed in hex: slot 2, item 5 prints
      // 20005.
      console_print("  %5lx %10s %8s %3u %5u %4x %5u %4u %5u %5u %s",
                    static_cast<unsigned long>(slot) * 65536UL + static_cast<unsigned long>(i),
                    tag, field, unsigned{a.TYPE}, widened(a.IPN), widened(a.FID),
                    widened(a.INDEX), widened(a.SIZE), unsigned{a.MACH},
                    widened(static_cast<int16_t>(node->errors[i])), value.c_str());
      console_print("\r\n");
    }
    console_print("\r\n");
  }
}

}  // namespace pvn
