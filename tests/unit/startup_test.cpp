// What the library learns when it is loaded, and a transport that cannot
// be loaded. Each case runs in a process of its own (see CMakeLists.txt):
// the library reads the start-up flag once per load and loads each
// transport once.
#include <cstdlib>
#include <string>

#include "tests/support/test_env.h"
#include "tests/support/test_nodes.h"
#include "tests/unit/unit_fixture.h"

namespace pvn::test {
namespace {

TEST(Startup, RecordsCarryTheStartupFlagReadAtLoad) {
  scripted::plug_in();
  scripted::reset();
  Group *g = pvn_define_group(1, 0);
  uint32_t h = pvn_define_ntf(g, "UNIT", "A", "F_CV", nullptr);
  ASSERT_NE(h, PVN_NO_HANDLE);
  pvn_lookup(g);
  pvn_wait(g);
  auto r = scripted::last_request();
  ASSERT_NE(r.record, nullptr);
  EXPECT_EQ(int{r.record->flags}, 2);
  EXPECT_EQ(uint32_t{r.record->record_mark}, PVN_RECORD_MARK);
  pvn_delete_group(g);
}

TEST(MissingTransport, RequestsCompleteAtOnceWithLostData) {
  pvn::test_env::set("PVN_LOCALDB", "/nonexistent/libpvn_localdb.so", 1);
  pvn::test_nodes::reset();
  pvn::test_nodes::add_node("N1", true);
  Group *g = pvn_define_group(1, 0);
  uint32_t h = pvn_define_ntf(g, "N1", "A", "F_CV", nullptr);
  pvn_read(g);
  pvn_wait(g);
  EXPECT_EQ(pvn_get_error(g, h), PVN_E_CONNECTION);
  pvn_read(g);  // every later request too, without waiting
  EXPECT_EQ(pvn_query_wait(g), 0);
  EXPECT_EQ(pvn_get_error(g, h), PVN_E_CONNECTION);
  pvn_delete_group(g);
}

}  // namespace
}  // namespace pvn::test
