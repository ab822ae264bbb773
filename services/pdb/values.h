// Field values inside a block image: text, numbers and the forms of one
// value kept in step.
#ifndef PVN_SERVICES_PDB_VALUES_H
#define PVN_SERVICES_PDB_VALUES_H

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "services/pdb/dictionary.h"

namespace pvn::pdb {

// The text of a text field, up to its first NUL.
std::string_view field_text(const uint8_t *block, const FieldDef &field);
// Stores text cut to size - 1 bytes; the rest of the field becomes NUL.
void store_text(uint8_t *block, const FieldDef &field, std::string_view text);

// The value of a numeric field (F_, E_, L_; A_ when its text is a number).
double field_number(const uint8_t *block, const FieldDef &field);
int64_t field_int64(const uint8_t *block, const FieldDef &field);

// Parses a whole text as a number (blanks around it allowed).
bool parse_number(std::string_view text, double &value);
// Formats a number into at most size - 1 bytes.
std::string format_number(double value, std::size_t size);

// Stores a value into a family's forms. exact, when given, is stored
// unchanged in the L_ form. 1321 when the value does not fit a form
// (not finite, beyond a float or a 64-bit integer); nothing is changed then.
uint16_t store_family(const BlockType &type, uint8_t *block, int family, double value,
                      std::optional<int64_t> exact = std::nullopt);

// The value of a type's CV family (0 when the type has none).
double block_value(const BlockType &type, const uint8_t *block);
// Sets the CV family, normalising digital types to 0 or 1.
uint16_t set_block_value(const BlockType &type, uint8_t *block, double value);

bool valid_utf8(std::string_view text);

// Checks a new tag name and gives it upper-cased: 0, 1205 (empty, control
// bytes or not UTF-8), 1227 (longer than 30 bytes), 1715 ("SYSTEM").
uint16_t check_tag(std::string_view tag, std::string &upper);

// Comparison without regard to case (common/name_fold.h).
bool same_name(std::string_view a, std::string_view b);

}  // namespace pvn::pdb

#endif
