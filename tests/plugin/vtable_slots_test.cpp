// The virtual tables the plug-in calls the host through, and the one it gives the host, slot by
// slot as the host interface orders them. Under the Itanium C++ ABI a pointer to a virtual member
// holds 1 plus the byte offset of its slot, and a virtual destructor takes two slots.

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <type_traits>
#include <vector>

#include "koColorPalette.h"
#include "koFile.h"
#include "koImage.h"
#include "koMemBase.h"
#include "vira_gif.h"

namespace {

// The slot of a virtual member, or -1 when the member is not virtual.
template <typename Member>
long slotOf(Member member) {
  // Mirrors the two words of a member pointer. They are copied out with memcpy because no cast
  // turns a member pointer into integers, and the assertion on the size stops the build where the
  // layout is wider or narrower.
  struct {
    std::uintptr_t ptr;
    std::ptrdiff_t adjust;
  } encoded;
  static_assert(sizeof(Member) == sizeof encoded, "an Itanium member function pointer");
  std::memcpy(&encoded, &member, sizeof encoded);
  // A non-virtual member holds its function's address here, which is even, so a clear low bit
  // tells the two kinds apart.
  if ((encoded.ptr & 1) == 0) return -1;
  // With 8-byte pointers the third virtual member holds 17, and (17 - 1) / 8 gives slot 2.
  return static_cast<long>((encoded.ptr - 1) / sizeof(void*));
}

// A measured slot with the name to print on a mismatch. The expected slot isn't stored: it is the
// entry's place in the list.
struct Slot {
  const char* name;
  long slot;
};

// Compares each entry with its own index, so a virtual member added, removed or moved ahead of a
// listed one shows up as a shift in the entries after it. One added behind the last entry goes
// unnoticed.
void expectSlots(const std::vector<Slot>& slots) {
  for (std::size_t i = 0; i < slots.size(); ++i) {
    EXPECT_EQ(slots[i].slot, static_cast<long>(i)) << slots[i].name;
  }
}

// Two slots of a destructor, taken by no member pointer.
constexpr Slot kDestructor[] = {{"destructor (complete)", 0}, {"destructor (deleting)", 0}};

// Takes the list by value and returns it with the destructor pair put in at index `at`, which must
// not exceed the list's size. With `at` 5, a member listed sixth moves from index 5 to 7.
std::vector<Slot> withDestructorAt(std::vector<Slot> slots, std::size_t at) {
  for (std::size_t i = 0; i < 2; ++i) {
    Slot s = kDestructor[i];
    // This number is filled in to match the index, not measured, so these two entries can't fail.
    // Only the members listed behind them show that the destructor really sits there.
    s.slot = static_cast<long>(at + i);
    slots.insert(slots.begin() + static_cast<long>(at + i), s);
  }
  return slots;
}

TEST(VtableSlots, FileHasTheHostsOrderAndNoDestructorAmongThem) {
  // A virtual destructor would take two slots and push back the members declared after it.
  EXPECT_FALSE(std::has_virtual_destructor<koFile>::value);
  EXPECT_TRUE(std::is_destructible<koFile>::value) << "made and destroyed by value";
  expectSlots({{"isOpen", slotOf(&koFile::isOpen)},
               {"close", slotOf(&koFile::close)},
               {"getLength", slotOf(&koFile::getLength)},
               {"read", slotOf(&koFile::read)},
               {"getFileName", slotOf(&koFile::getFileName)},
               {"write", slotOf(&koFile::write)},
               {"flush", slotOf(&koFile::flush)}});
}

// Five members in slots 0 to 4, then the destructor in 5 and 6, so a derived class's own virtual
// members begin at 7.
std::vector<Slot> memBaseSlots() {
  return withDestructorAt({{"ref", slotOf(&koMemBase::ref)},
                           {"unref", slotOf(&koMemBase::unref)},
                           {"getRef", slotOf(&koMemBase::getRef)},
                           {"getSizeRequested", slotOf(&koMemBase::getSizeRequested)},
                           {"getSizeAllocated", slotOf(&koMemBase::getSizeAllocated)}},
                          5);
}

TEST(VtableSlots, MemBaseThenBase) {
  EXPECT_TRUE(std::has_virtual_destructor<koMemBase>::value);
  expectSlots(memBaseSlots());
  std::vector<Slot> base = memBaseSlots();
  using ListOf = koUserDataList* (koBase::*)(bool);
  using ConstListOf = const koUserDataList* (koBase::*)() const;
  // These run from slot 7 to 13, and setName at 7 is what confirms the destructor's place in
  // memBaseSlots(). The casts pick one overload each, since slotOf can't deduce its type from an
  // overloaded name.
  const std::vector<Slot> appended = {
      {"setName", slotOf(&koBase::setName)},
      {"getUserDataList(bool)", slotOf(static_cast<ListOf>(&koBase::getUserDataList))},
      {"getUserDataList() const", slotOf(static_cast<ConstListOf>(&koBase::getUserDataList))},
      {"deleteUserDataList", slotOf(&koBase::deleteUserDataList)},
      {"getClassType", slotOf(&koBase::getClassType)},
      {"isOfClassType", slotOf(&koBase::isOfClassType)},
      {"isExactClassType", slotOf(&koBase::isExactClassType)}};
  base.insert(base.end(), appended.begin(), appended.end());
  expectSlots(base);
  // A palette is a koBase and adds nothing ahead of it.
  EXPECT_EQ(slotOf(&koColorPalette::setName), slotOf(&koBase::setName));
}

TEST(VtableSlots, ImageBaseStartsWithItsDestructor) {
  EXPECT_TRUE(std::has_virtual_destructor<koImageBase>::value);
  // Here the destructor comes first, so allocateData must measure 2 and copy 5.
  expectSlots(withDestructorAt({{"allocateData", slotOf(&koImageBase::allocateData)},
                                {"getDataSize", slotOf(&koImageBase::getDataSize)},
                                {"setPixelType", slotOf(&koImageBase::setPixelType)},
                                {"copy", slotOf(&koImageBase::copy)}},
                               0));
}

TEST(VtableSlots, LoaderAppendsItsOperationsToMemBase) {
  using ReadFile = koImageBase* (koImageLoader_gif::*)(koFile*, koFileIOMgr*, koImageBase*);
  using ReadName = koImageBase* (koImageLoader_gif::*)(const char*, koFileIOMgr*, koImageBase*);
  using WriteFile = int (koImageLoader_gif::*)(koFile*, const koImageBase*);
  using WriteName = int (koImageLoader_gif::*)(const char*, const koImageBase*);
  // The inherited members are named through the loader itself, and its own operations follow from
  // slot 7, read(koFile*), to slot 12, getProp.
  std::vector<Slot> slots = withDestructorAt(
      {{"ref", slotOf(&koImageLoader_gif::ref)},
       {"unref", slotOf(&koImageLoader_gif::unref)},
       {"getRef", slotOf(&koImageLoader_gif::getRef)},
       {"getSizeRequested", slotOf(&koImageLoader_gif::getSizeRequested)},
       {"getSizeAllocated", slotOf(&koImageLoader_gif::getSizeAllocated)},
       {"read(koFile*)", slotOf(static_cast<ReadFile>(&koImageLoader_gif::read))},
       {"read(const char*)", slotOf(static_cast<ReadName>(&koImageLoader_gif::read))},
       {"write(koFile*)", slotOf(static_cast<WriteFile>(&koImageLoader_gif::write))},
       {"write(const char*)", slotOf(static_cast<WriteName>(&koImageLoader_gif::write))},
       {"setProp", slotOf(&koImageLoader_gif::setProp)},
       {"getProp", slotOf(&koImageLoader_gif::getProp)}},
      5);
  expectSlots(slots);
  EXPECT_TRUE(std::has_virtual_destructor<koImageLoader_gif>::value);
  // Steps of a read are plain members.
  EXPECT_EQ(slotOf(&koImageLoader_gif::readraster), -1);
}

}  // namespace
