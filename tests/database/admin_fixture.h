// Pseudo-field addresses of a node's database for the tests of block
// administration and dictionary queries against the scripted transport.
#ifndef PVN_TESTS_DATABASE_ADMIN_FIXTURE_H
#define PVN_TESTS_DATABASE_ADMIN_FIXTURE_H

#include <string>
#include <vector>

#include "tests/unit/unit_fixture.h"

namespace pvn::test {

using Codes = std::vector<uint8_t>;
using scripted::address_of;
using scripted::Answer;
using scripted::bytes_of;

// The key the block-image tests compare against the key field of requests sent during a block
// write.
constexpr uint32_t kAdminKey = 0x06176D69u;

// Adds to Scripted the default addresses of the pseudo-fields that block administration asks for.
// It also provides helpers that turn the recorded requests into lines, for comparison with
// expected traces.
class Admin : public Scripted {
 protected:
  void SetUp() override {
    Scripted::SetUp();
    // Tag-less pseudo-fields of "SYSTEM" (type 255) and of blocks (type 3).
    scripted::set_default_address("B_NAMEZ", address_of(PVN_MACH_TEXT, 255, 0, 8200, 600));
    scripted::set_default_address("B_NAMES", address_of(PVN_MACH_TEXT, 255, 0, 8201, 600));
    scripted::set_default_address("B_ENTRS", address_of(PVN_MACH_TEXT, 255, 0, 8202, 300));
    scripted::set_default_address("B_SIZES", address_of(PVN_MACH_TEXT, 255, 0, 8203, 300));
    scripted::set_default_address("B_USED", address_of(PVN_MACH_TEXT, 255, 0, 8204, 300));
    scripted::set_default_address("B_PDBSN", address_of(PVN_MACH_TEXT, 255, 0, 8205, 4));
    scripted::set_default_address("A_CDHDR", address_of(PVN_MACH_TEXT, 255, 0, 8206, 1058));
    scripted::set_default_address("B_NSEGZ", address_of(PVN_MACH_TEXT, 3, 7, 8210, 2));
    scripted::set_default_address("B_NSEGS", address_of(PVN_MACH_TEXT, 3, 7, 8211, 2));
    scripted::set_default_address("B_SEG", address_of(PVN_MACH_TEXT, 3, 7, 8212, 1024));
    scripted::set_default_address("B_PART", address_of(PVN_MACH_TEXT, 3, 7, 8213, 1));
    scripted::set_default_address("B_BLOCK", address_of(PVN_MACH_TEXT, 3, 7, 8214, 1836));
    scripted::set_default_address("B_SCAN", address_of(PVN_MACH_TEXT, 3, 7, 8215, 1));
    scripted::set_default_address("B_SINIT", address_of(PVN_MACH_TEXT, 3, 7, 8216, 1));
    scripted::set_default_address("A_LOCK", address_of(PVN_MACH_TEXT, 3, 7, 8217, 8));
    scripted::set_default_address("A_UNLOC", address_of(PVN_MACH_TEXT, 3, 7, 8218, 8));
    scripted::set_default_address("A_SACST", address_of(PVN_MACH_TEXT, 255, 0, 8219, 6));
    scripted::set_default_address("A_FIND", address_of(PVN_MACH_TEXT, 3, 0, 8220, 8));
    scripted::set_default_address("A_NEXT", address_of(PVN_MACH_TEXT, 3, 7, 8221, 31));
    scripted::set_default_address("A_PREV", address_of(PVN_MACH_TEXT, 3, 7, 8222, 31));
    // The entry for an empty field name answers a lookup of a tag alone, such as "FT101." in the
    // block tests.
    scripted::set_default_address("", address_of(PVN_MACH_TEXT, 3, 7, 0, 0));
    // Reads of A_SACST are answered with the text padded to 6 bytes, the size its address gives.
    scripted::set_default_value("A_SACST", scripted::text_of("RUN  ", 6));
  }

  // Fields of the items of each request, "TAG.FIELD" per item.
  static std::vector<std::string> items_of(const scripted::Request &r) {
    std::vector<std::string> out;
    // A tag-only lookup gives "FT101.", and a pseudo-field named without a tag gives ".B_NSEGZ".
    for (const auto &i : r.items) out.push_back(i.tag + "." + i.field);
    return out;
  }
  // One line per request: code and items, "1 SYSTEM.B_NAMEZ".
  static std::vector<std::string> trace() {
    std::vector<std::string> out;
    // Requests are taken in the order the transport received them, so comparing traces also checks
    // the order of steps.
    for (const auto &r : scripted::requests()) {
      std::string line = std::to_string(r.code);
      for (const auto &i : items_of(r)) line += " " + i;
      out.push_back(line);
    }
    return out;
  }
};

}  // namespace pvn::test

#endif
