// Enumeration by number: the chunks that the listing functions fall back
// on when a node does not know the list pseudo-fields.
#ifndef PVN_ENUM_ENUM_INTERNAL_H
#define PVN_ENUM_ENUM_INTERNAL_H

#include <cstdint>

namespace pvn {

constexpr int kTagsPerPiece = 30;
constexpr int kFieldsPerPiece = 45;
constexpr int16_t kSpecialFieldBase = 8192;

uint16_t enum_tags_chunk(const char *node, char *tags, uint16_t *ipns, uint16_t type,
                         uint16_t *cursor, uint16_t n, uint16_t *delivered);
uint16_t enum_fields_chunk(const char *node, uint8_t type, char *fields, int16_t *cursor,
                           uint16_t n, uint16_t *delivered);
uint16_t enum_fields_range(const char *node, uint8_t type, char *fields, int16_t *cursor,
                           uint16_t max, uint16_t *delivered);
uint16_t enum_fields_by_number(const char *node, uint8_t type, char *fields, int16_t *cursor,
                               uint16_t max, uint16_t *delivered);

}  // namespace pvn

#endif
