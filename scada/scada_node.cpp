// SCADA node records: creation, destruction, the item table and its
// growth, and the data buffer layout.
#include <algorithm>
#include <atomic>
#include <cstring>

#include "core/names.h"
#include "platform/nodehost.h"
#include "platform/os.h"
#include "platform/osext.h"
#include "scada/node_extra.h"
#include "scada/scada_node.h"

namespace pvn {

namespace {

// Free entries point both names here; never freed, never written.
char g_empty_name[32];


// Passed to fatal_exit when scada_create cannot map the node's shared memory.
constexpr const char *kShareableMemoryFailed = "\nAllocation of Shareable Memory Failed";

// The copy is at least kMinNameAlloc bytes and zeroed, so it is always NUL-terminated. A null or
// empty name still gets its own 33-byte block, which scada_item_in_use counts as defined.
char *copy_name(const char *name) {
  size_t len = name ? std::strlen(name) : 0;
  auto *s = static_cast<char *>(os_zalloc(std::max(len + 1, kMinNameAlloc)));
  if (s == nullptr) return nullptr;
  if (len > 0) std::memcpy(s, name, len);
  count_name_strings(1);
  return s;
}

// Only the engine's own copies are freed and counted down. The pointer is reset to the shared
// empty name, so a second call does nothing and the entry reads as free.
void free_name(char *&name) {
  if (name != nullptr && name != g_empty_name) {
    os_free(name);
    count_name_strings(-1);
  }
  name = g_empty_name;
}

// Grows every item array to hold `entries`, keeping contents; the record's
// pointers follow each successful step, so a failure leaves arrays valid
// for the old size.
template <typename T>
bool grow_array(T *&array, int32_t old_entries, int32_t entries) {
  // Only the new tail is zeroed: growing from 40 to 60 entries clears entries 40 to 59, and the
  // first 40 keep their contents.
  auto *p = static_cast<T *>(os_realloc(array, sizeof(T) * static_cast<size_t>(entries)));
  if (p == nullptr) return false;
  std::memset(static_cast<void *>(p + old_entries), 0,
              sizeof(T) * static_cast<size_t>(entries - old_entries));
  array = p;
  return true;
}

// All seven item arrays share the single size x.reserved, which is raised only after every array
// has grown. After a partial failure, the next call grows the already-moved arrays again from the
// old size.
bool reserve_entries(ScadaNode *node, int32_t entries) {
  NodeExtra &x = node_extra(node);
  if (entries <= x.reserved) return true;
  int32_t old = x.reserved;
  // Each array is grown in its own step; the record keeps the new pointer
  // as soon as an array has moved.
  uint8_t **values = node->values;
  uint16_t *errors = node->errors;
  DbAddress *addresses = node->fms.addresses;
  char **tags = node->fms.tag_names;
  char **fields = node->fms.field_names;
  uint16_t *uses = node->use_counts;
  uint16_t *prev = node->previous_errors;
  bool ok = grow_array(values, old, entries);
  if (ok) node->values = values;
  ok = ok && grow_array(errors, old, entries);
  // The FMS list's error array is the same block as node->errors, so both pointers must move
  // together.
  if (ok) node->errors = node->fms.errors = errors;
  ok = ok && grow_array(addresses, old, entries);
  if (ok) node->fms.addresses = addresses;
  ok = ok && grow_array(tags, old, entries);
  if (ok) node->fms.tag_names = tags;
  ok = ok && grow_array(fields, old, entries);
  if (ok) node->fms.field_names = fields;
  ok = ok && grow_array(uses, old, entries);
  if (ok) node->use_counts = uses;
  ok = ok && grow_array(prev, old, entries);
  if (ok) node->previous_errors = prev;
  if (!ok) return false;
  // New name slots point at the shared empty name, not null, so scada_item_in_use and free_name
  // treat them as free.
  for (int32_t i = old; i < entries; ++i) {
    node->fms.tag_names[i] = g_empty_name;
    node->fms.field_names[i] = g_empty_name;
  }
  x.reserved = entries;
  return true;
}

// Grows the table by one step of 40 entries. The arrays are reserved
// geometrically underneath, so growing stays cheap however large the
// table becomes; capacity itself moves by the step.
uint16_t grow_table(ScadaNode *node) {
  int32_t capacity = node->capacity;
  if (capacity >= kMaxItems) return PVN_E_NO_MEMORY;
  // Capacity never passes kMaxItems. With a step of 40, capacity 200 and reserved 200 give wanted
  // 240 and target max(240, 300) = 300, so the next two steps need no allocation.
  int32_t wanted = std::min<int32_t>(capacity + kItemGrowStep, kMaxItems);
  NodeExtra &x = node_extra(node);
  if (wanted > x.reserved) {
    int32_t target = std::min<int32_t>(std::max(wanted, x.reserved + x.reserved / 2), kMaxItems);
    // When the reserve ahead cannot be had, the step itself may still fit.
    if (!reserve_entries(node, target) && (target == wanted || !reserve_entries(node, wanted)))
      return PVN_E_NO_MEMORY;
  }
  node->capacity = static_cast<uint16_t>(wanted);
  // A grown table reports PVN_E_LOOKUP_AGAIN as its status until a later request replaces it.
  node->status = PVN_E_LOOKUP_AGAIN;
  return PVN_OK;
}

void heap_push(NodeExtra &x, int16_t index) {
  // The heap starts at 16 entries and doubles. When that fails, the index is not stored and
  // lost_release makes lowest_free fall back to a full scan.
  if (x.free_count == x.free_capacity) {
    int32_t cap = x.free_capacity == 0 ? 16 : x.free_capacity * 2;
    auto *p = static_cast<int16_t *>(os_realloc(x.free_heap, sizeof(int16_t) * cap));
    if (p == nullptr) {
      x.lost_release = 1;  // the entry is found again by a scan
      return;
    }
    x.free_heap = p;
    x.free_capacity = cap;
  }
  int32_t i = x.free_count++;
  x.free_heap[i] = index;
  // Sift up: a parent larger than the new index is swapped down, so the root is always the lowest
  // recorded index.
  while (i > 0 && x.free_heap[(i - 1) / 2] > x.free_heap[i]) {
    std::swap(x.free_heap[(i - 1) / 2], x.free_heap[i]);
    i = (i - 1) / 2;
  }
}

// The caller must ensure free_count > 0. The last element replaces the root and sinks below any
// smaller child.
void heap_pop(NodeExtra &x) {
  x.free_heap[0] = x.free_heap[--x.free_count];
  int32_t i = 0;
  for (;;) {
    int32_t l = 2 * i + 1, r = l + 1, m = i;
    if (l < x.free_count && x.free_heap[l] < x.free_heap[m]) m = l;
    if (r < x.free_count && x.free_heap[r] < x.free_heap[m]) m = r;
    if (m == i) break;
    std::swap(x.free_heap[i], x.free_heap[m]);
    i = m;
  }
}

// The lowest free entry, or -1 when the table is full.
int lowest_free(ScadaNode *node) {
  NodeExtra &x = node_extra(node);
  while (x.free_count > 0) {
    int16_t top = x.free_heap[0];
    // A heap top is taken only if it lies below next_unused and capacity and is still free.
    // Anything else was reused by another path or lies past a shrunk range, and is dropped.
    if (top < x.next_unused && top < node->capacity && !scada_item_in_use(node, top)) return top;
    heap_pop(x);  // stale: taken through another path
  }
  // Entries from next_unused up have never been used. A used one found here only moves next_unused
  // up, and is never recorded in the heap.
  while (x.next_unused < node->capacity) {
    if (!scada_item_in_use(node, x.next_unused)) return x.next_unused;
    ++x.next_unused;
  }
  // A heap that could not record a release: find the entry the slow way.
  if (x.lost_release) {
    for (int i = 0; i < node->capacity; ++i)
      if (!scada_item_in_use(node, i)) return i;
    // The flag is cleared only when a full scan finds no free entry. While free entries remain,
    // every call scans from 0.
    x.lost_release = 0;
  }
  return -1;
}

void take_entry(ScadaNode *node, int index) {
  NodeExtra &x = node_extra(node);
  // Only a heap top equal to index is removed. Other copies of index in the heap stay and are
  // later discarded by lowest_free as in use.
  if (x.free_count > 0 && x.free_heap[0] == index) heap_pop(x);
  if (index >= x.next_unused) x.next_unused = index + 1;
}

bool valid_index(const ScadaNode *node, int index) {
  return node != nullptr && index >= 0 && index < node->capacity;
}

// fms.errors is not freed separately, because it is the same block as node->errors.
void free_arrays(ScadaNode *node) {
  os_free(node->values);
  os_free(node->errors);
  os_free(node->previous_errors);
  os_free(node->fms.data);
  os_free(node->previous_data);
  os_free(node->fms.addresses);
  os_free(node->fms.tag_names);
  os_free(node->fms.field_names);
  os_free(node->address_block);
  os_free(node->use_counts);
  os_free(node_extra(node).free_heap);
}

}  // namespace


bool scada_item_in_use(const ScadaNode *node, int index) {
  // Freedom is decided by pointer, not text: an item defined with empty names still counts as used
  // because copy_name gave it its own block.
  return node->fms.tag_names[index] != g_empty_name ||
         node->fms.field_names[index] != g_empty_name || node->fms.addresses[index].TYPE != 0;
}

uint16_t query_node_stamp(const char *name, uint32_t stamps[3]) {
  uint8_t entry[NODEHOST_ENTRY_SIZE] = {};
  uint8_t record[NODEHOST_ENTRY_SIZE] = {};
  uint16_t index = 0;
  uint16_t status = nodehost_node_entry(name, entry);
  // The four services run in a chain; each runs only if the one before returned 0. The first
  // nonzero status is returned, and stamps are meaningful only on 0.
  if (status == 0) status = nodehost_node_record(entry, record);
  if (status == 0) status = nodehost_node_index(record, &index);
  if (status == 0) status = nodehost_node_stamps(index, &stamps[0], &stamps[1], &stamps[2]);
  return status;
}

uint16_t resolve_node(ScadaNode *node) {
  // Both services write their status into the record's first field through status_slot, so the
  // result is whatever status the record holds after the confirm.
  nodehost_resolve_address(status_slot(node), node->name, node->address_block);
  nodehost_confirm_address(status_slot(node), node->name, node->address_block);
  return node->status;
}

ScadaNode *scada_create(const char *name, uint16_t capacity, uint16_t /*option*/) {
  // Change detection is always on, whatever option the group passes.
  if (capacity == 0) return nullptr;
  if (capacity > kMaxItems) capacity = kMaxItems;
  auto *impl = static_cast<ScadaNodeImpl *>(os_zalloc(sizeof(ScadaNodeImpl)));
  if (impl == nullptr) return nullptr;
  ScadaNode *node = &impl->record;
  node->record_mark = PVN_RECORD_MARK;
  node->capacity = capacity;
  copy_truncated(node->name, name, kNodeNameMax);
  node->address_block = static_cast<uint8_t *>(os_zalloc(kAddressBlockSize));
  if (node->address_block == nullptr) {
    // On this early failure the item arrays are still null, so scada_destroy skips the item loop.
    scada_destroy(node);
    return nullptr;
  }
  node->kbit = registered_kbit();
  node->flags = startup_flag() != 0 ? kFlagStartup : 0;

  // The address first: the transport that it selects gives the stamp.
  const uint16_t resolved = resolve_node(node);
  uint16_t flag_status = 0;
  nodehost_address_flags(&flag_status, node->address_block, &node->node_flag, &node->local);
  // The transport is loaded only for a resolved address, before the stamp query, because the query
  // goes through that transport.
  if (resolved == 0 || resolved == PVN_E_ADDRESS_RESOLVED) transport_prepare(node);
  uint32_t stamps[3] = {};
  node->node_stamp = query_node_stamp(node->name, stamps) == 0 ? stamps[2] : 0;

  uint16_t shm_status = 0;
  uint16_t shm_size = 0;
  nodehost_shared_memory_size(&shm_status, node->name, &shm_size);
  if (shm_status == 0 && shm_size > 0) {
    uint32_t a = 0, b = 0;
    void *base = osext_map_shared(shm_size, 0, &a, &b, 1);
    // Unlike scada_create_request, a mapping failure here ends the process.
    if (base == nullptr) fatal_exit(kShareableMemoryFailed);
    node->shm_handle_a = a;
    node->shm_handle_b = b;
    node->shm_size = shm_size;
    node->shm_base = static_cast<uint8_t *>(base);
  }

  if (!reserve_entries(node, capacity)) {
    scada_destroy(node);
    return nullptr;
  }
  node->kind = PVN_KIND_SCADA;
  // A new node reports PVN_E_LOOKUP_AGAIN until its first request.
  node->status = PVN_E_LOOKUP_AGAIN;
  node->data_valid = 0;
  node->detect_changes = 1;
  node->previous_data = nullptr;
  return node;
}

void scada_destroy(ScadaNode *node) {
  if (node == nullptr) return;
  // A pending request is completed before the arrays it uses are freed.
  if (node->request != 0) scada_complete(node);
  if (node->use_counts != nullptr && node->fms.tag_names != nullptr &&
      node->fms.field_names != nullptr) {
    for (int i = 0; i < node->fms.count; ++i)
      while (node->use_counts[i] > 0) scada_delete_item(node, i);
  }
  if (node->shm_base != nullptr)
    osext_unmap_shared(node->shm_base, node->shm_handle_b, node->shm_handle_a);
  free_arrays(node);
  // The record sits inside a ScadaNodeImpl, so the block to free starts at the extra data before
  // it.
  os_free(reinterpret_cast<char *>(node) - offsetof(ScadaNodeImpl, record));
}

int scada_define_item(ScadaNode *node, const char *tag, const char *field,
                      const DbAddress *address) {
  if (node == nullptr) return -1;
  if (node->request != 0) scada_complete(node);
  // Freed entries are reused lowest first. With items 0 to 4 and item 2 deleted, the next define
  // returns 2; with no free entry the table grows and the first new entry is used.
  int index = lowest_free(node);
  if (index < 0) {
    int first_new = node->capacity;
    if (grow_table(node) != PVN_OK) return -1;
    index = first_new;
  }
  // Both names are copied before the entry is taken, so a failed copy leaves the entry free and
  // the heap untouched. A table grown just before stays grown.
  char *tag_copy = copy_name(tag);
  if (tag_copy == nullptr) return -1;
  char *field_copy = copy_name(field);
  if (field_copy == nullptr) {
    free_name(tag_copy);
    return -1;
  }
  take_entry(node, index);
  node->fms.tag_names[index] = tag_copy;
  node->fms.field_names[index] = field_copy;
  node->errors[index] = PVN_E_NOT_LOOKED_UP;
  std::memset(&node->fms.addresses[index], 0, sizeof(DbAddress));
  if (address != nullptr) {
    std::memcpy(&node->fms.addresses[index], address, sizeof(DbAddress));
    // An item given an address starts with no error. Without one it stays PVN_E_NOT_LOOKED_UP and
    // marks the node as needing a lookup.
    node->errors[index] = 0;
  } else {
    node->need_lookup = 1;
  }
  // Any change to the item set discards the buffer, since value offsets depend on every item
  // before them.
  reset_data(node);
  if (node->fms.count < index + 1) node->fms.count = static_cast<int16_t>(index + 1);
  ++node->in_use;
  // Each define adds one reference to the entry, and scada_delete_item removes one.
  ++node->use_counts[index];
  return index;
}

uint16_t scada_delete_item(ScadaNode *node, int index) {
  // Returns the references left: 0 for an invalid or free entry, or once the last reference is
  // gone. Only the last release frees the entry.
  if (!valid_index(node, index) || node->use_counts[index] == 0) return 0;
  uint16_t left = --node->use_counts[index];
  if (left > 0) return left;
  if (node->request != 0) scada_complete(node);
  free_name(node->fms.tag_names[index]);
  free_name(node->fms.field_names[index]);
  node->errors[index] = PVN_E_NOT_LOOKED_UP;
  --node->in_use;
  std::memset(&node->fms.addresses[index], 0, sizeof(DbAddress));
  // Deleting the last counted entry pulls the count back past the free entries before it. With
  // count 6, entry 4 free and entry 3 used, deleting 5 leaves count 4.
  if (index + 1 == node->fms.count) {
    int16_t count = node->fms.count;
    while (count > 0 && !scada_item_in_use(node, count - 1)) --count;
    node->fms.count = count;
  }
  heap_push(node_extra(node), static_cast<int16_t>(index));
  reset_data(node);
  return 0;
}

bool scada_matches(const ScadaNode *node, const char *name) {
  // A name starting with '=' never matches. Others are truncated to kNodeNameMax like the stored
  // name, then compared without regard to case.
  if (name == nullptr || name[0] == '=') return false;
  char truncated[kNodeNameMax + 1];
  copy_truncated(truncated, name, kNodeNameMax);
  return names_equal_nocase(node->name, truncated);
}

uint16_t scada_item_size(const ScadaNode *node, int index) {
  if (!valid_index(node, index)) return 0;
  const DbAddress &a = node->fms.addresses[index];
  // An entry with TYPE 0 reports size 0, whatever its SIZE field holds.
  if (a.TYPE == 0) return 0;
  return static_cast<uint16_t>(a.SIZE);
}

void scada_query_item(const ScadaNode *node, int index, char *tag, char *field,
                      DbAddress *address) {
  // The outputs are cleared first, so an invalid index leaves empty strings and an untouched
  // address.
  if (tag) tag[0] = '\0';
  if (field) field[0] = '\0';
  if (!valid_index(node, index)) return;
  // The tag is cut to 30 characters and the field to 19.
  if (tag) copy_truncated(tag, node->fms.tag_names[index], 30);
  if (field) copy_truncated(field, node->fms.field_names[index], 19);
  if (address) std::memcpy(address, &node->fms.addresses[index], sizeof(DbAddress));
}

void scada_set_pdbsn(ScadaNode *node, uint32_t pdbsn) {
  node->fms.pdbsn = pdbsn;
  // A zero sequence number forces a lookup before the next read.
  if (pdbsn == 0) node->need_lookup = 1;
}

void scada_set_address(ScadaNode *node, int index, const DbAddress *address) {
  if (!valid_index(node, index) || address == nullptr) return;
  // A new size moves every value after this one: the buffer laid out for
  // the old sizes must not be written with the new ones.
  bool resized = node->fms.addresses[index].SIZE != address->SIZE;
  std::memcpy(&node->fms.addresses[index], address, sizeof(DbAddress));
  // Only a size change drops the buffer; the same size keeps the values and their offsets.
  if (resized && node->fms.data != nullptr) reset_data(node);
}

void reset_data(ScadaNode *node) {
  // The values array is not cleared; its pointers are set again by prepare_data before they are
  // used.
  node->status = PVN_E_OUTSTANDING;
  node->data_valid = 0;
  os_free(node->fms.data);
  os_free(node->previous_data);
  node->fms.data = nullptr;
  node->previous_data = nullptr;
}

uint32_t data_size(const ScadaNode *node) {
  uint32_t size = 0;
  for (int i = 0; i < node->fms.count; ++i) {
    int16_t s = node->fms.addresses[i].SIZE;
    // Only positive sizes of entries below the count are added: sizes 4, -1 and 10 give 14.
    if (s > 0) size += static_cast<uint32_t>(s);
  }
  return size;
}

bool prepare_data(ScadaNode *node) {
  reset_data(node);
  node->fms.bufsize = data_size(node);
  // A zero total succeeds with no buffer, and fms.data stays null.
  if (node->fms.bufsize == 0) return true;
  node->fms.data = static_cast<uint8_t *>(os_zalloc(node->fms.bufsize));
  if (node->fms.data == nullptr) {
    node->status = PVN_E_NO_MEMORY;
    return false;
  }
  // The large flag is set when the buffer exceeds the record's limit field.
  node->large = node->fms.bufsize > node->limit ? 1 : 0;
  node->previous_data = static_cast<uint8_t *>(os_zalloc(node->fms.bufsize));
  if (node->previous_data == nullptr) {
    os_free(node->fms.data);
    node->fms.data = nullptr;
    node->status = PVN_E_NO_MEMORY;
    return false;
  }
  uint8_t *p = node->fms.data;
  // Values are packed in entry order. Sizes 4, 0 and 10 give offsets 0, 4 and 4, so an entry of
  // size zero shares the next entry's offset.
  for (int i = 0; i < node->fms.count; ++i) {
    node->values[i] = p;
    int16_t s = node->fms.addresses[i].SIZE;
    if (s > 0) p += s;
  }
  return true;
}

}  // namespace pvn
