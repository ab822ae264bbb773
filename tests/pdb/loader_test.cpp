// The database file: loading, load errors with their place, writing,
// atomic replacement and the database directory.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "services/pdb/loader.h"
#include "services/pdb/status.h"
#include "services/pdb/values.h"
#include "tests/pdb/pdb_test_util.h"

namespace pvn::pdb {
namespace {

namespace fs = std::filesystem;

// Looks the tag up and returns block_value of its data. A missing tag records a failure and then
// yields 0.0, so the caller's own check fails instead of dereferencing an empty BlockRef.
double value_of(const Database &db, const char *tag) {
  const BlockRef b = db.find_tag(tag);
  EXPECT_TRUE(b) << tag;
  return b ? block_value(*b.type, b.data) : 0.0;
}

// Returns the text of one field of a block. A missing block or field gives a marker string rather
// than a crash, so the mismatch shows up readably in EXPECT_EQ. find_field returns a negative
// index for an unknown field name.
std::string text_of(const Database &db, const char *tag, const char *field) {
  const BlockRef b = db.find_tag(tag);
  if (!b) return "<no block>";
  const int16_t fid = b.type->find_field(field);
  return fid < 0 ? "<no field>" : std::string(field_text(b.data, b.type->fields[fid]));
}

// The demo file loads with its AI blocks, its text fields, the A_PREV that is filled in from
// A_NEXT, a numeric value, the path it came from and a nonzero pdbsn.
TEST(Loader, LoadsTheDemoPlant) {
  LoadResult r = load_database_file(test::demo_path());
  ASSERT_EQ(r.status, kOk) << r.message;
  const Database &db = *r.database;
  EXPECT_GE(db.block_count(), 28u);
  EXPECT_EQ(db.find_tag("FT101").type->name_view(), "AI");
  EXPECT_EQ(db.find_tag("LT101").type->name_view(), "AI");
  EXPECT_EQ(text_of(db, "FT101", "A_EGU"), "m3/h");
  EXPECT_EQ(text_of(db, "FT101", "A_NEXT"), "FIC101");
  EXPECT_EQ(text_of(db, "FIC101", "A_PREV"), "FT101");  // derived from A_NEXT
  EXPECT_DOUBLE_EQ(value_of(db, "SP101"), 75.0);
  EXPECT_EQ(text_of(db, "SP101", "A_CV"), "75");
  EXPECT_EQ(db.file, test::demo_path());
  EXPECT_NE(db.pdbsn, 0u);
}

// A file can define a type of its own with a number, a table size and sized fields. It can also
// change only the table size of a built-in type. The block is found as "P1" although it is written
// "p1" with type "pump", so tags and type names are matched without regard to case.
TEST(Loader, TypesOfTheNodesOwnAndTableSizes) {
  LoadResult r = parse_database(R"(
[types.PUMP]
number = 20
entries = 5
fields = ["F_SPEED", "A_MODE:12", "B_FLAGS:2", "E_CV", "F_CV"]

[types.AI]
entries = 3

[[block]]
tag = "p1"
type = "pump"
F_SPEED = 1450
A_MODE = "AUTO"
B_FLAGS = 513
F_CV = 2.5
ipn = 4
)", "t.pdb");
  ASSERT_EQ(r.status, kOk) << r.message;
  const Database &db = *r.database;
  // The number given in [types.PUMP] is the key the type is found by.
  const BlockType *pump = db.type(20);
  ASSERT_NE(pump, nullptr);
  EXPECT_EQ(pump->entries, 5);
  // The [types.AI] section with entries = 3 shows up on type 1, the type that "AI" names in this
  // database.
  EXPECT_EQ(db.type(1)->entries, 3);
  const BlockRef p1 = db.find_tag("P1");
  ASSERT_TRUE(p1);
  EXPECT_EQ(p1.ipn, 4);
  EXPECT_EQ(text_of(db, "P1", "A_MODE"), "AUTO");
  // B_FLAGS = 513 is stored in two bytes with the low byte first: 513 = 2 * 256 + 1, so byte 0
  // holds 1 and byte 1 holds 2.
  const FieldDef &flags = pump->fields[pump->find_field("B_FLAGS")];
  EXPECT_EQ(p1.data[flags.offset], 1);
  EXPECT_EQ(p1.data[flags.offset + 1], 2);
  // The value was given as F_CV = 2.5 and is read back through E_CV, so both names reach the same
  // stored value.
  EXPECT_DOUBLE_EQ(field_number(p1.data, pump->fields[pump->find_field("E_CV")]), 2.5);
}

// One malformed file and what its error must contain. place is matched directly after the file
// name, so ":4:8:" checks line and column, ":4:" checks only the line, and ":" checks only that
// some position follows.
struct BadFile {
  const char *text;
  const char *place;  // ":line:column:"
  const char *what;   // part of the message
};

// Runs the same check over each entry of kBadFiles.
class LoaderErrors : public ::testing::TestWithParam<BadFile> {};

// Every bad text must fail as kFileMalformed and yield no database at all, not a partly loaded
// one.
TEST_P(LoaderErrors, NameFileLineAndColumnAndLoadNothing) {
  const BadFile &c = GetParam();
  LoadResult r = parse_database(c.text, "plant.pdb");
  EXPECT_EQ(r.status, kFileMalformed);
  EXPECT_EQ(r.database, nullptr);
  // The place is glued to the file name, so ":3:8:" matches only the text "plant.pdb:3:8:".
  EXPECT_NE(r.message.find(std::string("plant.pdb") + c.place), std::string::npos) << r.message;
  EXPECT_NE(r.message.find(c.what), std::string::npos) << r.message;
}

const BadFile kBadFiles[] = {
    {"[[block]]\ntag = \"A\"\ntype = \"AI\"\nF_CV = \n", ":4:", ""},  // TOML syntax
    {"[[block]]\ntag = \"A\"\ntype = \"XX\"\n", ":3:8:", "unknown block type"},
    {"[[block]]\ntag = \"A\"\ntype = \"AI\"\nF_NOPE = 1\n", ":4:1:", "no field \"F_NOPE\""},
    {"[[block]]\ntag = \"A\"\ntype = \"AI\"\nF_CV = \"x\"\n", ":4:8:", "takes a number"},
    {"[[block]]\ntag = \"A\"\ntype = \"AI\"\nL_CV = 1.5\n", ":4:8:", "takes an integer"},
    {"[[block]]\ntag = \"A\"\ntype = \"AI\"\nF_CV = 1\nE_CV = 2\n", ":", "forms of one value"},
    {"[[block]]\ntag = \"AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA\"\ntype = \"AI\"\n", ":2:7:", "30 bytes"},
    {"[[block]]\ntag = \"A\"\ntype = \"AI\"\n[[block]]\ntag = \"a\"\ntype = \"AO\"\n", ":5:7:",
     "defined twice"},
    {"[[block]]\ntag = \"A\"\ntype = \"AI\"\nA_NEXT = \"B\"\n", ":4:10:", "unknown tag B"},
    {"[[block]]\ntag = \"A\"\ntype = \"AI\"\nA_NEXT = \"B\"\n[[block]]\ntag = \"B\"\ntype = \"AO\"\n"
     "A_NEXT = \"A\"\n",
     ":", "cycle"},
    {"[[block]]\ntag = \"A\"\ntype = \"AI\"\nA_NEXT = \"C\"\n[[block]]\ntag = \"B\"\ntype = \"AI\"\n"
     "A_NEXT = \"C\"\n[[block]]\ntag = \"C\"\ntype = \"AO\"\n",
     ":8:10:", "already follows A"},
    {"[[block]]\ntag = \"A\"\ntype = \"AI\"\nA_PREV = \"B\"\n", ":4:1:", "A_PREV follows"},
    {"[[block]]\ntag = \"A\"\ntype = \"AI\"\nA_EGU = \"0123456789\"\n", ":4:9:", "at most 9 bytes"},
    {"[[block]]\ntag = \"A\"\ntype = \"AI\"\nB_SCAN = 256\n", ":4:10:", "does not fit"},
    {"[[block]]\ntag = \"A\"\ntype = \"AI\"\nipn = 1000\n", ":4:7:", "ipn must be"},
    {"[[block]]\ntag = \"A\"\ntype = \"AI\"\nipn = 1\n[[block]]\ntag = \"B\"\ntype = \"AI\"\nipn = 1\n",
     ":8:7:", "is taken"},
    {"[types.AI]\nentries = 1\n[[block]]\ntag = \"A\"\ntype = \"AI\"\n[[block]]\ntag = \"B\"\n"
     "type = \"AI\"\n",
     ":6:1:", "is full"},
    {"[types.PUMP]\nnumber = 1\n", ":2:10:", "taken by AI"},
    {"[types.PUMP]\nnumber = 20\nfields = [\"A_X\"]\n", ":3:11:", "needs a size"},
    {"[types.AI]\nfields = []\n", ":2:1:", "takes only \"entries\""},
    {"[database]\nscan = \"MAYBE\"\n", ":2:8:", "RUN"},
    {"[plant]\n", ":1:", "unknown section"},
    {"[[block]]\ntype = \"AI\"\n", ":1:1:", "needs tag"},
    // Names that differ only in case would be written as one.
    {"[types.pump]\nnumber = 20\n[types.PUMP]\nnumber = 21\n", ":3:8:", "type PUMP is defined twice (type names ignore case; first at line 1)"},
    {"[[block]]\ntag = \"A\"\ntype = \"AI\"\nF_HILIM = 1\nf_hilim = 2\n", ":5:1:", "F_HILIM is given twice"},
    // Bytes as hexadecimal text.
    {"[types.P]\nnumber = 20\nfields = [\"B_X:2\"]\n[[block]]\ntag = \"A\"\ntype = \"P\"\nB_X = \"0102ff\"\n",
     ":7:7:", "at most 2 bytes"},
    {"[types.P]\nnumber = 20\nfields = [\"B_X:2\"]\n[[block]]\ntag = \"A\"\ntype = \"P\"\nB_X = \"0g\"\n",
     ":7:7:", "\"0g\" is not a hexadecimal byte"},
    {"[types.P]\nnumber = 20\nfields = [\"B_X:2\"]\n[[block]]\ntag = \"A\"\ntype = \"P\"\nB_X = \"012\"\n",
     ":7:7:", "two hexadecimal digits each"},
    // The block count and the end marker of a saved file.
    {"[database]\nblocks = 1\n[[block]]\ntag = \"A\"\ntype = \"AI\"\n", ":2:10:", "cut short"},
    {"[database]\nblocks = 2\n[[block]]\ntag = \"A\"\ntype = \"AI\"\n[end]\nblocks = 2\n", ":7:10:",
     "[end] counts 2 blocks, but the file holds 1"},
    {"[database]\nblocks = 2\n[[block]]\ntag = \"A\"\ntype = \"AI\"\n[end]\nblocks = 1\n", ":2:10:",
     "[database] blocks counts 2"},
    {"[[block]]\ntag = \"A\"\ntype = \"AI\"\n[end]\n", ":4:1:", "[end] needs blocks"},
    {"[database]\nblocks = -1\n", ":2:10:", "blocks must be"},
};

INSTANTIATE_TEST_SUITE_P(Cases, LoaderErrors, ::testing::ValuesIn(kBadFiles));

TEST(Loader, DeepNestingIsRefusedBeforeParsing) {
  // Each of these, 100 KB deep, overflowed the parser's stack.
  auto dotted = [](std::size_t n) {
    // dotted(n) joins n keys with dots; for example, dotted(3) is "a.a.a".
    std::string key = "a";
    for (std::size_t i = 1; i < n; ++i) key += ".a";
    return key;
  };
  std::string inline_tables;
  // 30000 inline tables are opened and none is closed, so the text is also malformed past its
  // depth.
  for (int i = 0; i < 30000; ++i) inline_tables += "{a=";
  const std::string texts[] = {
      "[[block]]\ntag = \"A\"\ntype = \"AI\"\n" + dotted(50000) + " = 1\n",
      "[[block]]\ntag = \"A\"\ntype = \"AI\"\n[" + dotted(50000) + "]\n",
      "[[block]]\ntag = \"A\"\ntype = \"AI\"\nA_DESC = " + std::string(100000, '[') + "\n",
      "[[block]]\ntag = \"A\"\ntype = \"AI\"\nA_DESC = " + inline_tables + "\n",
  };
  for (const std::string &text : texts) {
    const LoadResult r = parse_database(text, "plant.pdb");
    EXPECT_EQ(r.status, kFileMalformed);
    // rfind with position 0 only matches at the start, so this checks that the message begins with
    // "plant.pdb:4:".
    EXPECT_EQ(r.message.rfind("plant.pdb:4:", 0), 0u) << r.message;
    EXPECT_NE(r.message.find("deeper than 64 levels"), std::string::npos) << r.message;
  }
}

// A path that cannot be opened gives kFileUnreadable, and the message names that path.
TEST(Loader, MissingFileIsUnreadable) {
  LoadResult r = load_database_file("/nonexistent/plant.pdb");
  EXPECT_EQ(r.status, kFileUnreadable);
  EXPECT_NE(r.message.find("/nonexistent/plant.pdb"), std::string::npos);
}

// The text holds a quote, a backslash, a tab, the control byte 0x01 and a two-byte UTF-8
// character, and the legacy flag is set. Writing, parsing and writing again must give the same
// text byte for byte, and the pdbsn and the legacy flag must survive the round trip.
TEST(Loader, WrittenTextLoadsToTheSameDatabase) {
  LoadResult r = load_database_file(test::demo_path());
  ASSERT_EQ(r.status, kOk) << r.message;
  BlockRef msg = r.database->find_tag("MSG1");
  store_text(msg.data, msg.type->fields[msg.type->find_field("A_CV")],
             "say \"hi\"\\\t\x01 to the caf\xc3\xa9");
  r.database->legacy = true;
  const std::string first = serialize_database(*r.database);
  LoadResult again = parse_database(first, "saved.pdb");
  ASSERT_EQ(again.status, kOk) << again.message << "\n" << first;
  // The second serialization equals the first, so writing is a fixed point of loading.
  EXPECT_EQ(serialize_database(*again.database), first);
  EXPECT_EQ(again.database->pdbsn, r.database->pdbsn);
  EXPECT_TRUE(again.database->legacy);
  EXPECT_EQ(text_of(*again.database, "MSG1", "A_CV"), "say \"hi\"\\\t\x01 to the caf\xc3\xa9");
  EXPECT_EQ(text_of(*again.database, "FIC101", "A_PREV"), "FT101");
}

// Each "\n[[block]]" is a block boundary. The text is cut just after that newline, so the prefix
// ends cleanly on whole blocks, the first cut included with none at all. Even so, every prefix
// must be refused, because it holds fewer blocks than the saved count says.
TEST(Loader, AFileCutShortAtABlockBoundaryIsRefused) {
  LoadResult r = load_database_file(test::demo_path());
  ASSERT_EQ(r.status, kOk) << r.message;
  const std::string saved = serialize_database(*r.database);
  std::size_t cuts = 0;
  for (std::size_t at = saved.find("\n[[block]]"); at != std::string::npos; at = saved.find("\n[[block]]", at + 1)) {
    const LoadResult cut = parse_database(saved.substr(0, at + 1), "cut.pdb");
    EXPECT_EQ(cut.status, kFileMalformed) << at;
    EXPECT_NE(cut.message.find("cut short"), std::string::npos) << cut.message;
    ++cuts;
  }
  // One cut per block shows that each block was written starting with "\n[[block]]".
  EXPECT_EQ(cuts, r.database->block_count());
  // This cut keeps every block and drops only the [end] marker, which must still count as cut
  // short.
  const LoadResult no_end = parse_database(saved.substr(0, saved.find("\n[end]") + 1), "cut.pdb");
  EXPECT_NE(no_end.message.find("cut short"), std::string::npos) << no_end.message;
  // The whole text loads, and so do files without the count (by hand, or older).
  EXPECT_EQ(parse_database(saved, "saved.pdb").status, kOk);
  // The demo holds exactly 30 blocks, and the cut count above matched this number.
  EXPECT_EQ(r.database->block_count(), 30u);
}

// Byte fields load from a list of numbers or from a hex string, which may mix upper and lower case
// and may be shorter than the field. They are written back in compact form.
TEST(Loader, ByteFieldsAreWrittenCompactlyAndTheListFormStillLoads) {
  const std::string type = "[types.P]\nnumber = 20\nfields = [\"B_BIG:1024\", \"B_EIGHT:8\", \"B_TWO:2\"]\n";
  std::string list = "[";
  // The bytes run 255, 254, … and wrap every 256. Byte 1023 is 255 - 1023 % 256 = 255 - 255 = 0.
  for (int i = 0; i < 1024; ++i) list += std::to_string(255 - i % 256) + (i < 1023 ? ", " : "]");
  const LoadResult r = parse_database(type + "[[block]]\ntag = \"OLD\"\ntype = \"P\"\nB_BIG = " + list +
                                          "\nB_EIGHT = [1, 0, 0, 0, 0, 0, 0, 128]\nB_TWO = [2, 1]\n"
                                          "[[block]]\ntag = \"NEW\"\ntype = \"P\"\nB_BIG = \"00FFfe\"\n",
                                      "bytes.pdb");
  ASSERT_EQ(r.status, kOk) << r.message;
  const BlockType &p = *r.database->type(20);
  const BlockRef old_block = r.database->find_tag("OLD");
  const uint8_t *big = old_block.data + p.fields[p.find_field("B_BIG")].offset;
  EXPECT_EQ(big[0], 255);
  EXPECT_EQ(big[1023], 0);
  const uint8_t *fresh = r.database->find_tag("NEW").data + p.fields[p.find_field("B_BIG")].offset;
  // "00FFfe" fills bytes 0 to 2, and the bytes after the given ones stay zero.
  EXPECT_EQ(fresh[1], 0xFF);
  EXPECT_EQ(fresh[2], 0xFE);
  EXPECT_EQ(fresh[3], 0);

  // When written, bytes become two hex characters each with the trailing zero bytes dropped. A
  // field whose bytes fit an integer is written as a number.
  const std::string saved = serialize_database(*r.database);
  // Two characters a byte, trailing zero bytes left out; numbers stay numbers.
  EXPECT_NE(saved.find("B_BIG = \"fffefd"), std::string::npos);
  // Read low byte first, 00 ff fe is 0 + 255 * 256 + 254 * 65536 = 16711424.
  EXPECT_NE(saved.find("B_BIG = 16711424\n"), std::string::npos) << saved;  // 00 ff fe
  // A top byte of 128 would make the value 2^63 + 1, which does not fit a signed 64-bit integer,
  // so the field stays hex.
  EXPECT_NE(saved.find("B_EIGHT = \"0100000000000080\"\n"), std::string::npos);  // beyond a TOML integer
  // [2, 1] read low byte first is 2 + 1 * 256 = 258.
  EXPECT_NE(saved.find("B_TWO = 258\n"), std::string::npos);
  // The 1024-byte field takes at most 2048 hex characters, so the whole text fits below 3072 only
  // if it is not written as a list of numbers.
  EXPECT_LT(saved.size(), 2 * 1024 + 1024);
  const LoadResult again = parse_database(saved, "saved.pdb");
  ASSERT_EQ(again.status, kOk) << again.message;
  EXPECT_EQ(serialize_database(*again.database), saved);
  // The whole block image, not only the text, survives writing and loading again.
  EXPECT_EQ(std::memcmp(again.database->find_tag("OLD").data, old_block.data, p.block_size), 0);
}

// 1152921504606846977 is 2^60 + 1. A double has a 53-bit mantissa and would lose the +1, so
// getting it back exactly shows that the integer path never goes through floating point.
TEST(Loader, WrittenTextKeepsLargeIntegersWhole) {
  LoadResult r = parse_database("[[block]]\ntag = \"C\"\ntype = \"AR\"\nL_CV = 1152921504606846977\n", "t.pdb");
  ASSERT_EQ(r.status, kOk) << r.message;
  LoadResult again = parse_database(serialize_database(*r.database), "saved.pdb");
  ASSERT_EQ(again.status, kOk) << again.message;
  const BlockRef c = again.database->find_tag("C");
  EXPECT_EQ(field_int64(c.data, c.type->fields[c.type->find_field("L_CV")]), 1152921504606846977);
}

// A second write replaces the first. The directory still holds a single entry, so no temporary
// file is left behind. A missing parent directory fails as kFileWriteFailed.
TEST(Files, AtomicWriteReplacesTheFileAndLeavesNoTemporary) {
  test::TempDir dir;
  const std::string path = dir.path() + "/db.pdb";
  ASSERT_EQ(write_file_atomic(path, "one"), kOk);
  ASSERT_EQ(write_file_atomic(path, "two"), kOk);
  std::string text;
  ASSERT_EQ(read_file(path, text), kOk);
  EXPECT_EQ(text, "two");
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator{}), 1);
  EXPECT_EQ(write_file_atomic(dir.path() + "/missing/db.pdb", "x"), kFileWriteFailed);
}

// resolve_in_directory(directory, name, own file, out) accepts names that normalize to a place
// inside the directory and writes the canonical path to out. The own file is returned as
// configured under any spelling, even when it is a link elsewhere. Anything outside the directory,
// or any name that is a directory, is kPathRefused.
TEST(Files, PathsStayInsideTheDatabaseDirectory) {
  test::TempDir dir, elsewhere;
  fs::create_directory(dir.path() + "/sub");
  // The node's own file is a link to a file in another directory, where the
  // system lets this user make links (Windows may not).
  const std::string own = (fs::path(dir.path()) / "plant.pdb").string();
  // Where links cannot be made, no_links is set: the own file becomes a plain empty file and the
  // names that go through the link are not tried.
  std::error_code no_links;
  fs::create_directory_symlink(elsewhere.path(), dir.path() + "/escape", no_links);
  if (!no_links) fs::create_symlink(elsewhere.path() + "/real.pdb", own, no_links);
  if (no_links) std::ofstream(own) << "";
  std::string out;
  EXPECT_EQ(resolve_in_directory(dir.path(), "a.pdb", own, out), kOk);
  // out is the weakly_canonical form of the path, not the name as given.
  EXPECT_EQ(out, fs::weakly_canonical(dir.path() + "/a.pdb").string());
  EXPECT_EQ(resolve_in_directory(dir.path(), "sub/../b.pdb", own, out), kOk);
  EXPECT_EQ(resolve_in_directory(dir.path(), dir.path() + "/sub/c.pdb", own, out), kOk);
  // The own file is judged by its configured path, however it is named.
  for (const std::string &name : {std::string(), std::string("plant.pdb"), std::string("sub/../plant.pdb"), own}) {
    out.clear();
    EXPECT_EQ(resolve_in_directory(dir.path(), name, own, out), kOk) << name;
    EXPECT_EQ(out, own) << name;
  }
  // ".." steps out of the directory, "/etc/passwd" is an absolute path outside it, and "." and
  // "sub/" name directories instead of files.
  std::vector<std::string> refused = {"../a.pdb", "sub/../../a.pdb", "/etc/passwd", ".", "sub/"};
  if (!no_links) refused.insert(refused.end(), {"escape/x.pdb", "escape/real.pdb"});
  for (const std::string &name : refused) {
    EXPECT_EQ(resolve_in_directory(dir.path(), name, own, out), kPathRefused) << name;
  }
  EXPECT_EQ(resolve_in_directory(dir.path(), "", "", out), kPathRefused);  // no own file
  // Without a database directory even a plain relative name is refused.
  EXPECT_EQ(resolve_in_directory("", "a.pdb", own, out), kPathRefused);
  // With no directory the own file is refused as well, even though it was named.
  EXPECT_EQ(resolve_in_directory("", "", own, out), kPathRefused);
}

}  // namespace
}  // namespace pvn::pdb
