/*
 * Supplies the base objects of the library: reference counting, run-time class types, a name and
 * keyed user data. An object starts with one reference, held by its creator, and deletes itself
 * when unref drops the last. Its size travels from operator new to the constructor through a
 * thread-local variable. Class types are compared by address and linked to their parents, so a
 * class test is a walk up that chain. Allocation failures come back as null or false.
 */
#include <cstring>
#include <new>

#include "koAllocRef.h"
#include "koImageLoader.h"
#include "koMemBase.h"

namespace {

// operator new runs just before the constructor of the object it makes; this hands the size it
// was asked for to that constructor, on the same thread.
thread_local unsigned int pendingObjectSize = 0;

// Bytes the allocator keeps beside every block.
constexpr unsigned int kBlockOverhead = 32;

}  // namespace

// ---- koMemBase -------------------------------------------------------------------------------

koMemBase::koMemBase() : refCount(1), sizeRequested(pendingObjectSize) {
  // Cleared once taken, so that an object built later on the stack or inside another one reports 0
  // and not this size.
  pendingObjectSize = 0;
}

koMemBase::~koMemBase() = default;

int koMemBase::ref() const {
  return refCount.fetch_add(1) + 1;
}

int koMemBase::unref() const {
  int remaining = refCount.fetch_sub(1) - 1;
  // The object may be gone after this, so the result comes from the local and no member is read
  // again.
  if (remaining == 0) delete this;
  return remaining;
}

int koMemBase::getRef() const {
  return refCount.load();
}

unsigned int koMemBase::getSizeRequested() const {
  return sizeRequested;
}

unsigned int koMemBase::getSizeAllocated() const {
  return sizeRequested == 0 ? 0 : sizeRequested + kBlockOverhead;
}

void* koMemBase::operator new(std::size_t size) noexcept {
  void* block = koAllocRef::malloc(size, __FILE__, __LINE__);
  // No constructor runs for a null block, so a size left here would go to the next object built on
  // this thread.
  pendingObjectSize = block != nullptr ? static_cast<unsigned int>(size) : 0;
  return block;
}

void koMemBase::operator delete(void* ptr, std::size_t /*size*/) {
  koAllocRef::free(ptr, __FILE__, __LINE__);
}

// ---- koClassType -----------------------------------------------------------------------------

bool koClassType::isDerivedFrom(const koClassType* other) const {
  // The walk starts at the type itself, so a type counts as derived from itself; a null other
  // matches nothing.
  for (const koClassType* type = this; type != nullptr; type = type->parent) {
    if (type == other) return true;
  }
  return false;
}

// ---- koUserDataList --------------------------------------------------------------------------

struct koUserDataList::Entry {
  char* key;
  // Belongs to the caller: the list frees its entries and their key copies but not what the values
  // point to.
  void* value;
  Entry* next;
};

koUserDataList::koUserDataList() : head(nullptr), count(0) {}

koUserDataList::~koUserDataList() {
  while (head != nullptr) {
    Entry* next = head->next;
    KO_FREE(head->key);
    KO_FREE(head);
    head = next;
  }
}

bool koUserDataList::set(const char* key, void* value) {
  for (Entry* entry = head; entry != nullptr; entry = entry->next) {
    if (std::strcmp(entry->key, key) == 0) {
      entry->value = value;
      return true;
    }
  }
  std::size_t length = std::strlen(key) + 1;
  auto* entry = static_cast<Entry*>(KO_MALLOC(sizeof(Entry)));
  char* copy = static_cast<char*>(KO_MALLOC(length));
  // Both blocks are obtained before anything is linked, so a failure leaves the list as it was.
  if (entry == nullptr || copy == nullptr) {
    KO_FREE(entry);
    KO_FREE(copy);
    return false;
  }
  std::memcpy(copy, key, length);
  *entry = Entry{copy, value, head};
  head = entry;
  ++count;
  return true;
}

void* koUserDataList::get(const char* key) const {
  for (const Entry* entry = head; entry != nullptr; entry = entry->next) {
    if (std::strcmp(entry->key, key) == 0) return entry->value;
  }
  // A missing key and a key stored with a null value look the same to the caller.
  return nullptr;
}

void* koUserDataList::operator new(std::size_t size) noexcept {
  return koAllocRef::malloc(size, __FILE__, __LINE__);
}

void koUserDataList::operator delete(void* ptr, std::size_t /*size*/) {
  koAllocRef::free(ptr, __FILE__, __LINE__);
}

// ---- koBase ----------------------------------------------------------------------------------

const koClassType koBase::classType("koBase", nullptr);

koBase::koBase() : name(nullptr), ownsName(false), userData(nullptr) {}

koBase::~koBase() {
  releaseName();
  delete userData;
}

void koBase::releaseName() {
  if (ownsName) KO_FREE(const_cast<char*>(name));
  name = nullptr;
  ownsName = false;
}

bool koBase::setName(const char* newName, bool copy) {
  if (newName == nullptr || !copy) {
    releaseName();
    // The pointer is borrowed here and must stay valid for as long as the name is in use.
    name = newName;
    return true;
  }
  std::size_t length = std::strlen(newName) + 1;
  char* own = static_cast<char*>(KO_MALLOC(length));
  if (own == nullptr) return false;
  // Copied before the old name is released, so newName may point into the current name; without
  // memory the old name stays.
  std::memcpy(own, newName, length);
  releaseName();
  name = own;
  ownsName = true;
  return true;
}

koUserDataList* koBase::getUserDataList(bool create) {
  if (userData == nullptr && create) userData = new koUserDataList;
  return userData;
}

const koUserDataList* koBase::getUserDataList() const {
  return userData;
}

void koBase::deleteUserDataList() {
  delete userData;
  // Reset so that the destructor does not delete the list again and a later request can create a
  // new one.
  userData = nullptr;
}

const koClassType* koBase::getClassType() const {
  return &classType;
}

bool koBase::isOfClassType(const koClassType* type) const {
  return getClassType()->isDerivedFrom(type);
}

bool koBase::isExactClassType(const koClassType* type) const {
  return getClassType() == type;
}

// ---- koImageLoader ---------------------------------------------------------------------------

koImageLoader::~koImageLoader() = default;
