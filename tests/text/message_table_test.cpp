// Message tables and their dictionary overlay.
#include <gtest/gtest.h>

#include <cstring>
#include <iterator>
#include <string>

#include "tests/text/nls_fixture.h"
#include "text/fls.h"

namespace pvn {
namespace {

using testing::g_boxes;

// Builds on NlsTest, so each test here starts with an empty message directory of its own, captured
// boxes and freshly reset library tables.
class MessageTableTest : public testing::NlsTest {
 protected:
  // Looks number up in table through a 300-byte local buffer, passing size as the buffer length so
  // a test can ask for a cut, and checks the status: 0 for a found number, 100 for the unknown
  // numbers used below.
  std::string text_of(MessageTable &table, uint16_t number, int16_t size = 64,
                      uint16_t expected_status = 0) {
    char text[300];
    EXPECT_EQ(fls_table_text(&table, text, number, size), expected_status);
    return text;
  }
};

// The built-in tables answer with no dictionary file present, and the first lookup still leaves
// the text table in kTableOverlaid.
TEST_F(MessageTableTest, BuiltInTextsServeWithoutADictionary) {
  EXPECT_EQ(text_of(fls_text_table(), 6), "Message not available for number");
  EXPECT_EQ(text_of(fls_text_table(), 12), "**UNKNOWN**");
  // Number 13 has no entry: status 100 and the placeholder *?*.
  EXPECT_EQ(text_of(fls_text_table(), 13, 64, 100), "*?*");
  EXPECT_EQ(text_of(fls_prefix_table(), 5), "FLS ERROR ");
  EXPECT_EQ(fls_text_table().state, kTableOverlaid);
  // An absent dictionary is passed over without a box.
  EXPECT_TRUE(g_boxes.empty());
  // Cut to the buffer size less one.
  EXPECT_EQ(text_of(fls_text_table(), 6, 8), "Message");
  // Size 3 leaves room for two characters and the terminator, so even the placeholder is cut, from
  // *?* to *?.
  EXPECT_EQ(text_of(fls_text_table(), 13, 3, 100), "*?");
  char text[4] = "abc";
  // Size 0 writes nothing, not even a terminator, and reports 0.
  EXPECT_EQ(fls_table_text(&fls_text_table(), text, 6, 0), 0);
  EXPECT_STREQ(text, "abc");
  // A null table is treated like an unknown number, and *?* with its terminator exactly fills the
  // 4-byte buffer.
  EXPECT_EQ(fls_table_text(nullptr, text, 6, 4), 100);
  EXPECT_STREQ(text, "*?*");
}

// flsglob_text.DLL overlays fls_text_table: numbers the table has take the dictionary text.
// Comments, a line without a tab (3), an empty text (4) and a number the table lacks (99) leave
// the built-in texts.
TEST_F(MessageTableTest, DictionaryReplacesTextsOnceOnFirstUse) {
  nls.write("flsglob_text.DLL",
            "# reasons\n"
            "2\tcannot open\n"
            "6\tno message numbered \n"
            "99\tunknown number, ignored\n"
            "3 without a tab\n"
            "4\t\n");
  // The trailing blank of the dictionary text is kept.
  EXPECT_EQ(text_of(fls_text_table(), 6), "no message numbered ");
  EXPECT_EQ(text_of(fls_text_table(), 2), "cannot open");
  EXPECT_EQ(text_of(fls_text_table(), 3), "Error reading file");
  EXPECT_EQ(text_of(fls_text_table(), 4), "Attempt to use or close an unopened file");
  EXPECT_EQ(text_of(fls_text_table(), 99, 64, 100), "*?*");

  // The overlay is not repeated when the dictionary changes.
  nls.write("flsglob_text.DLL", "6\tchanged\n");
  // The first lookup already overlaid the table, so the rewritten file is never read.
  EXPECT_EQ(text_of(fls_text_table(), 6), "no message numbered ");
}

// Both dictionaries feed the composed messages. A failed open gives text 0, then the path in
// parentheses, then text 2. A missing number gives prefix 5, the path, text 6 and the number.
TEST_F(MessageTableTest, DictionaryTextsReachTheComposedMessages) {
  nls.write("flsglob_prefix.DLL", "5\tTEXTE ERREUR \n");
  nls.write("flsglob_text.DLL", "0\tERREUR\n2\tOuverture impossible\n6\tPas de message \xC3\xA0 ce num\xC3\xA9ro \n");
  nls.write("M.DLL", "1\tone\n");
  uint32_t handle = 0;
  // NONE.DLL is not in the directory, so the open fails and returns the composed message, with the
  // name completed to the .DLL file of the message directory.
  EXPECT_STREQ(fls_open_text("NONE", &handle),
               ("ERREUR(" + nls.file("NONE.DLL") + "): Ouverture impossible").c_str());
  ASSERT_EQ(fls_open_text("M", &handle), nullptr);
  char text[300];
  // Number 9 is not in M.DLL: status 100, with the composed text in the buffer.
  EXPECT_EQ(fls_get_text(handle, 9, text, sizeof text, 0), 100);
  EXPECT_EQ(std::string(text),
            "TEXTE ERREUR (" + nls.file("M.DLL") + "):Pas de message \xC3\xA0 ce num\xC3\xA9ro 9");
  fls_close_text(handle);
}

// Each case first resets the library so the table is not yet overlaid and the dictionary is read
// anew. An empty file, junk lines, or a number 6 with no tab or invalid UTF-8 all keep the
// built-in text.
TEST_F(MessageTableTest, UnreadableOrMalformedDictionaryKeepsBuiltInTexts) {
  const char *contents[] = {"", "garbage\n\x01\x02\xFF\n", "6 no tab\n6\t\xFF\xFE bad UTF-8\n"};
  for (const char *content : contents) {
    fls_test_reset();
    nls.write("flsglob_text.DLL", content);
    EXPECT_EQ(text_of(fls_text_table(), 6), "Message not available for number");
  }
  // A directory in place of the file.
  fls_test_reset();
  nls.remove("flsglob_text.DLL");
  // A directory under the dictionary's name cannot be read as a file; the built-in text stays and
  // no box is shown.
  std::filesystem::create_directory(nls.file("flsglob_text.DLL"));
  EXPECT_EQ(text_of(fls_text_table(), 6), "Message not available for number");
  EXPECT_TRUE(g_boxes.empty());
}

TEST_F(MessageTableTest, TableOfTheCallersOwn) {
  // Fields are attribute, text, number. The first entry has number 1 and the second number 0; text
  // 0 means the built-in text of the same position.
  MessageEntry entries[] = {{1, 0, 1}, {1, 0, 0}, kMessageEnd};
  const char *const texts[] = {"RUN  ", "STOP "};
  MessageTable table = {kTableNotOverlaid, "ldb_dct sacstat", entries, texts, std::size(texts)};
  // The table name with its blank turned into an underscore names the dictionary that overlays it.
  nls.write("ldb_dct_sacstat.DLL", "0\tHALT \n65535\tnever the terminator\n");
  // Number 0 is the second entry, so its built-in "STOP " is replaced by HALT.
  EXPECT_EQ(text_of(table, 0, 10), "HALT ");
  EXPECT_EQ(text_of(table, 1, 10), "RUN  ");
  // 65535 is the terminator's number: it is not found, although the dictionary lists it, and the
  // terminator's text stays 0.
  EXPECT_EQ(text_of(table, 65535, 10, 100), "*?*");
  EXPECT_EQ(uint32_t{entries[2].text}, 0u);
}

// "solo" and a name of blanks give no two words to build a dictionary name from. Lookups keep the
// built-in text, and one box with style 0x30 and no caption names the bad header, with the blanks
// of the name trimmed away.
TEST_F(MessageTableTest, NameWithoutTwoWordsShowsTheBoxOnce) {
  MessageEntry entries[] = {{6, 0, 0}, kMessageEnd};
  const char *const texts[] = {"built in"};
  struct {
    const char *name;
    std::string box;
  } cases[] = {
      {"solo", "FLS INTERNAL ERROR: BAD Dictionary header\n\r (solo)  Dictionary: "},
      {"   ", "FLS INTERNAL ERROR: BAD Dictionary header\n\r ()  Dictionary: "},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    g_boxes.clear();
    // A fresh table for each case, so each name gets its own first attempt.
    MessageTable table = {kTableNotOverlaid, c.name, entries, texts, std::size(texts)};
    EXPECT_EQ(text_of(table, 0), "built in");
    // The second lookup does not try the header again, so exactly one box is captured.
    EXPECT_EQ(text_of(table, 0), "built in");
    ASSERT_EQ(g_boxes.size(), 1u);
    EXPECT_EQ(g_boxes[0].text, c.box);
    EXPECT_EQ(g_boxes[0].caption, "(null)");
    EXPECT_EQ(g_boxes[0].style, 0x30u);
  }
  // No name: nothing to overlay, and no box.
  g_boxes.clear();
  // A null name skips the overlay silently.
  MessageTable unnamed = {kTableNotOverlaid, nullptr, entries, texts, std::size(texts)};
  EXPECT_EQ(text_of(unnamed, 0), "built in");
  EXPECT_TRUE(g_boxes.empty());
}

// The static_asserts pin MessageEntry at 8 bytes, with the 4-byte text at offset 2 and the number
// at 6, so the struct is packed.
TEST(MessageTableLayout, EntriesAreEightBytes) {
  static_assert(sizeof(MessageEntry) == 8);
  static_assert(offsetof(MessageEntry, attribute) == 0);
  static_assert(offsetof(MessageEntry, text) == 2);
  static_assert(offsetof(MessageEntry, number) == 6);
  // Every built-in table has one built-in text per entry before the terminator.
  for (MessageTable *table : {&fls_prefix_table(), &fls_text_table()}) {
    std::size_t count = 0;
    while (table->entries[count].number != TRS_ENTRY_END_NUMBER) ++count;
    EXPECT_EQ(count, table->text_count) << table->name;
    EXPECT_EQ(uint16_t{table->entries[count].attribute}, 0);
  }
}

}  // namespace
}  // namespace pvn
