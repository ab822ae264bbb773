/*
 * Checks how read_request turns a ScadaNode record into a Request. An item request copies the FMS
 * list's pointers, count, buffer size, key and database number, plus the read plan. A null record,
 * or a count below zero or above the capacity, gives kBadArgument and leaves the Request's count
 * at zero. Save and reload requests instead read a file type and name laid over the FMS list, and
 * take the administration key.
 */
#include "common/request_record.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace {

using pvn::record::Request;
using pvn::record::read_request;

TEST(RequestRecord, ItemRequestTakesTheListAndThePlan) {
  char tag[] = "T1", field[] = "F_CV";
  char *tags[] = {tag}, *fields[] = {field};
  DbAddress addresses[1] = {};
  uint16_t errors[1] = {};
  uint8_t data[8] = {};
  ScadaNode node{};
  node.request = PVN_REQ_WRITE;
  node.capacity = 1;
  node.fms.count = 1;
  node.fms.tag_names = tags;
  node.fms.field_names = fields;
  node.fms.addresses = addresses;
  node.fms.errors = errors;
  node.fms.data = data;
  node.fms.bufsize = sizeof data;
  node.fms.key = 77;
  node.fms.pdbsn = 5;
  node.read_plan = 9;
  node.admin_key = 1234;  // not the key of an item request

  Request q;
  // Count 1 against capacity 1 is accepted, so a full record is in range.
  ASSERT_EQ(read_request(&node, q), 0);
  EXPECT_EQ(q.code, PVN_REQ_WRITE);
  EXPECT_EQ(q.count, 1);
  EXPECT_EQ(q.tags, tags);
  EXPECT_EQ(q.fields, fields);
  EXPECT_EQ(q.addresses, addresses);
  EXPECT_EQ(q.errors, errors);
  EXPECT_EQ(q.data, data);
  EXPECT_EQ(q.bufsize, sizeof data);
  EXPECT_EQ(q.key, 77u);
  EXPECT_EQ(q.pdbsn, 5u);
  EXPECT_EQ(q.plan, 9u);
  EXPECT_TRUE(q.file_name.empty());
}

TEST(RequestRecord, CountOutsideTheRecordIsRefused) {
  // Below zero, one above the capacity of 2, and the lowest int16_t.
  for (const int16_t count : {int16_t{-1}, int16_t{3}, int16_t{-32768}}) {
    ScadaNode node{};
    node.request = PVN_REQ_READ;
    node.capacity = 2;
    node.fms.count = count;
    Request q;
    // A nonzero start shows that a refused read resets the count rather than leaving it untouched.
    q.count = 55;
    EXPECT_EQ(read_request(&node, q), pvn::record::kBadArgument) << count;
    EXPECT_EQ(q.count, 0) << "nothing of a refused record is kept";
  }
  Request q;
  EXPECT_EQ(read_request(nullptr, q), pvn::record::kBadArgument);
}

// Save and reload carry the file where the FMS list starts: the type in 4
// bytes, then the name, NUL-terminated or filling its 259 bytes.
TEST(RequestRecord, FileRequestsTakeTypeNameAndAdministrationKey) {
  for (const uint8_t code : {PVN_REQ_SAVE, PVN_REQ_RELOAD1, PVN_REQ_RELOAD2, PVN_REQ_RELOAD3}) {
    // An empty name, a short one, and one filling all its room with no terminating NUL.
    for (const std::size_t length : {std::size_t{0}, std::size_t{12}, pvn::record::kFileNameMax}) {
      ScadaNode node{};
      node.request = code;
      node.fms.count = -5;  // not read: the parameter block overlays the list
      node.admin_key = 4321;
      auto *p = reinterpret_cast<char *>(&node) + offsetof(ScadaNode, fms);
      // Copies "PDB" together with its NUL, 4 bytes.
      std::memcpy(p, "PDB", 4);
      const std::string name(length, 'n');
      std::memcpy(p + pvn::record::kFileTypeBytes, name.data(), name.size());
      if (length == pvn::record::kFileNameMax) {
        // No NUL: the byte after the name's room is not part of the name.
        ASSERT_LT(offsetof(ScadaNode, fms) + pvn::record::kFileTypeBytes + pvn::record::kFileNameMax,
                  offsetof(ScadaNode, admin_key));
        // The ASSERT above keeps this stray byte clear of admin_key, so the key check below still
        // holds.
        p[pvn::record::kFileTypeBytes + pvn::record::kFileNameMax] = 'x';
      }
      Request q;
      ASSERT_EQ(read_request(&node, q), 0) << int(code) << " " << length;
      EXPECT_EQ(q.file_type, "PDB");
      EXPECT_EQ(q.file_name, name);
      EXPECT_EQ(q.key, 4321u);
      EXPECT_EQ(q.count, 0);
    }
  }
}

}  // namespace
