// Whole block images. An image is cut into segments of 1024 bytes; the
// block tells how many through "B_NSEGZ" (or "B_NSEGS"), and one item on
// "B_SEG" moves segment after segment, its address's INDEX naming the
// segment. A write is bracketed by "B_PART" = 1 and 0. Nodes that know no
// segments hold the whole block in "B_BLOCK".
#include <cstring>

#include "core/group.h"
#include "database/admin.h"

namespace pvn {

namespace {

// A private one-node group, deleted with its owner.
class ImageGroup {
 public:
  ImageGroup() : group_(pvn_define_group(1, 0)) {}
  ImageGroup(const ImageGroup &) = delete;
  ImageGroup &operator=(const ImageGroup &) = delete;
  ~ImageGroup() { pvn_delete_group(group_); }
  Group *get() const { return group_; }

  void lookup() const {
    pvn_lookup(group_);
    pvn_wait(group_);
  }
  void read() const {
    pvn_read(group_);
    pvn_wait(group_);
  }
  void write() const {
    pvn_write(group_);
    pvn_wait(group_);
  }
  DbAddress address_of(uint32_t handle) const {
    DbAddress a{};
    pvn_query_ntf(group_, handle, nullptr, nullptr, nullptr, &a);
    return a;
  }

 private:
  Group *group_;
};

// What the common beginning of a read and a write learns about the block.
struct Image {
  char tag[kTagCopySize] = {};
  DbAddress block{};    // the block's address: the working address
  bool legacy = false;  // the node knows no segment count
  int16_t segments = 0;
  uint32_t bytes = 0;
};

// The block's address: the caller's, or its tag's.
uint16_t find_block(const ImageGroup &group, const char *node, const char *tag,
                    const DbAddress *address, Image &image) {
  if (address != nullptr) {
    image.block = *address;
    return PVN_OK;
  }
  copy_tag_upper(image.tag, tag);
  uint32_t handle = pvn_define_ntf(group.get(), node, image.tag, "", nullptr);
  if (handle == PVN_NO_HANDLE) return PVN_E_DEFINE_FAILED;
  group.lookup();
  uint16_t status = pvn_get_error(group.get(), handle);
  if (status != PVN_OK) return status;
  image.block = group.address_of(handle);
  pvn_delete_ntf(group.get(), handle);
  return PVN_OK;
}

// The segment count of the block, from "B_NSEGZ" or else "B_NSEGS"; a node
// that knows neither marks the image legacy.
uint16_t count_segments(const ImageGroup &group, const char *node, Image &image) {
  uint32_t handle = pvn_define_ntf(group.get(), node, "", "B_NSEGZ", &image.block);
  if (handle == PVN_NO_HANDLE) return PVN_E_DEFINE_FAILED;
  group.lookup();
  uint16_t status = pvn_get_error(group.get(), handle);
  if (is_unknown_pseudo(status) || status == PVN_E_NOT_LOOKED_UP) {
    pvn_delete_ntf(group.get(), handle);
    handle = pvn_define_ntf(group.get(), node, "", "B_NSEGS", &image.block);
    if (handle == PVN_NO_HANDLE) return PVN_E_DEFINE_FAILED;
    group.lookup();
    status = pvn_get_error(group.get(), handle);
    if (is_unknown_pseudo(status)) {
      image.legacy = true;
      return PVN_OK;
    }
  }
  if (status != PVN_OK) return status;
  DbAddress count_address = group.address_of(handle);
  if (count_address.SIZE == 0) {
    count_address.SIZE = 2;
    set_item_address(group.get(), handle, &count_address);
  }
  group.read();
  status = get_binary_bounded(group.get(), handle, &image.segments, sizeof image.segments);
  if (status != PVN_OK) return status;
  // A count of 0 or below names no image.
  image.bytes = image.segments > 0 ? static_cast<uint32_t>(image.segments) * kSegmentSize : 0;
  pvn_delete_ntf(group.get(), handle);
  return PVN_OK;
}

uint16_t begin(const ImageGroup &group, const char *node, const char *tag,
               const DbAddress *address, Image &image) {
  uint16_t status = find_block(group, node, tag, address, image);
  if (status != PVN_OK) return status;
  return count_segments(group, node, image);
}

// The legacy item: "B_BLOCK" of the tag, or of the caller's address when
// the block was not named by its tag.
uint32_t define_legacy(const ImageGroup &group, const char *node, const Image &image) {
  return pvn_define_ntf(group.get(), node, image.tag, "B_BLOCK",
                        image.tag[0] == '\0' ? &image.block : nullptr);
}

uint16_t read_legacy(const char *node, const Image &image, uint8_t *buffer, uint32_t size) {
  if (size < kLegacyBlockSize) return PVN_E_BUFFER_TOO_SMALL;
  ImageGroup group;
  if (group.get() == nullptr) return PVN_E_NO_MEMORY;
  uint32_t handle = define_legacy(group, node, image);
  if (handle == PVN_NO_HANDLE) return PVN_E_DEFINE_FAILED;
  group.lookup();
  group.read();
  return get_binary_bounded(group.get(), handle, buffer, size);
}

uint16_t write_legacy(const char *node, const Image &image, const uint8_t *buffer,
                      uint32_t size) {
  if (size < kLegacyBlockSize) return PVN_E_BUFFER_TOO_SMALL;
  ImageGroup group;
  if (group.get() == nullptr) return PVN_E_NO_MEMORY;
  uint32_t handle = define_legacy(group, node, image);
  if (handle == PVN_NO_HANDLE) return PVN_E_DEFINE_FAILED;
  pvn_set_key(group.get(), admin_key());
  group.lookup();
  uint16_t status = pvn_get_error(group.get(), handle);
  if (status != PVN_OK) return status;
  // The node's block (1836 bytes) goes out from the front of the buffer;
  // a block the node makes larger than the buffer would be read past its
  // end.
  if (pvn_query_item_size(group.get(), handle) > size) return PVN_E_BUFFER_TOO_SMALL;
  status = pvn_set_binary(group.get(), handle, buffer);
  if (status != PVN_OK) return status;
  group.write();
  return pvn_get_error(group.get(), handle);
}

// Points the segment item at segment k.
void select_segment(Group *group, uint32_t handle, DbAddress &working, int16_t k) {
  working.INDEX = k;
  working.SIZE = static_cast<int16_t>(kSegmentSize);
  set_item_address(group, handle, &working);
}

bool selects_segment(const ImageGroup &group, uint32_t handle, int16_t k) {
  DbAddress a = group.address_of(handle);
  return a.INDEX == k && a.SIZE == static_cast<int16_t>(kSegmentSize);
}

}  // namespace

uint16_t block_image_read(const char *node, const char *tag, const DbAddress *address,
                          uint8_t *buffer, uint32_t size) {
  Image image;
  {
    ImageGroup group;
    if (group.get() == nullptr) return PVN_E_NO_MEMORY;
    uint16_t status = begin(group, node, tag, address, image);
    if (status != PVN_OK) return status;
    if (!image.legacy) {
      if (image.bytes == 0 || image.bytes > size) return PVN_E_BUFFER_TOO_SMALL;
      uint32_t handle = pvn_define_ntf(group.get(), node, "", "B_SEG", &image.block);
      if (handle == PVN_NO_HANDLE) return PVN_E_DEFINE_FAILED;
      group.lookup();
      DbAddress working = group.address_of(handle);
      for (int16_t k = 0; k < image.segments && status == PVN_OK; ++k) {
        select_segment(group.get(), handle, working, k);
        group.read();
        // A read the node made repeat after a new lookup comes back with
        // the node's address for the item, not segment k: once more.
        if (!selects_segment(group, handle, k)) {
          select_segment(group.get(), handle, working, k);
          group.read();
          if (!selects_segment(group, handle, k)) return PVN_E_LOOKUP_AGAIN;
        }
        status = get_binary_bounded(group.get(), handle, buffer + kSegmentSize * k, kSegmentSize);
      }
      return status;
    }
  }
  return read_legacy(node, image, buffer, size);
}

uint16_t block_image_write(const char *node, const char *tag, const DbAddress *address,
                           const uint8_t *buffer, uint32_t size) {
  Image image;
  {
    ImageGroup group;
    if (group.get() == nullptr) return PVN_E_NO_MEMORY;
    uint16_t status = begin(group, node, tag, address, image);
    if (status != PVN_OK) return status;
    if (!image.legacy) {
      // The image is the first segment count x 1024 bytes of the buffer;
      // the bytes after it are never read.
      if (image.bytes == 0 || image.bytes > size) return PVN_E_BUFFER_TOO_SMALL;
      uint32_t segment = pvn_define_ntf(group.get(), node, image.tag, "B_SEG", &image.block);
      if (segment == PVN_NO_HANDLE) return PVN_E_DEFINE_FAILED;
      pvn_set_key(group.get(), admin_key());
      group.lookup();
      DbAddress working = group.address_of(segment);

      ImageGroup part_group;
      if (part_group.get() == nullptr) return PVN_E_NO_MEMORY;
      uint32_t part = pvn_define_ntf(part_group.get(), node, image.tag, "B_PART", &image.block);
      if (part == PVN_NO_HANDLE) return PVN_E_DEFINE_FAILED;
      pvn_set_key(part_group.get(), admin_key());
      part_group.lookup();
      status = pvn_get_error(part_group.get(), part);
      if (status != PVN_OK) return status;
      DbAddress part_address = part_group.address_of(part);
      if (part_address.SIZE == 0) {
        part_address.SIZE = 1;
        set_item_address(part_group.get(), part, &part_address);
      }

      // Open the write; a segment that fails leaves it open ("B_PART" 1).
      status = pvn_set_binary(part_group.get(), part, byte_value_source(1));
      if (status != PVN_OK) return status;
      part_group.write();
      status = pvn_get_error(part_group.get(), part);
      if (status != PVN_OK) return status;
      for (int16_t k = 0; k < image.segments; ++k) {
        select_segment(group.get(), segment, working, k);
        status = pvn_set_binary(group.get(), segment, buffer + kSegmentSize * k);
        if (status != PVN_OK) return status;
        group.write();
        status = pvn_get_error(group.get(), segment);
        if (status != PVN_OK) return status;
      }
      status = pvn_set_binary(part_group.get(), part, byte_value_source(0));
      if (status != PVN_OK) return status;
      part_group.write();
      return pvn_get_error(part_group.get(), part);
    }
  }
  return write_legacy(node, image, buffer, size);
}

}  // namespace pvn
