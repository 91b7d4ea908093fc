#pragma once

#include <atomic>
#include <cstddef>

#include "vadu_export.h"

// Reference-counted base of host objects. A new object holds one reference, its creator's; the
// unref that gives back the last one deletes the object through its virtual destructor. Objects
// made with new come from koAllocRef; new gives null when there is no memory.
class VADU_API koMemBase {
 public:
  koMemBase();
  koMemBase(const koMemBase&) = delete;
  koMemBase& operator=(const koMemBase&) = delete;

  virtual int ref() const;
  // The count after the call; 0 means the object is gone.
  virtual int unref() const;
  virtual int getRef() const;
  // Bytes asked of operator new for this object, and bytes it holds with the allocator's
  // bookkeeping; 0 for an object that was not made with new.
  virtual unsigned int getSizeRequested() const;
  virtual unsigned int getSizeAllocated() const;

  static void* operator new(std::size_t size) noexcept;
  static void operator delete(void* ptr, std::size_t size);

 protected:
  virtual ~koMemBase();

 private:
  mutable std::atomic<int> refCount;
  unsigned int sizeRequested;
};

class koClassType;

// Named class types, enough to ask whether an object is of a type or derives from it.
class VADU_API koClassType {
 public:
  koClassType(const char* typeName, const koClassType* parentType)
      : name(typeName), parent(parentType) {}
  const char* getName() const { return name; }
  const koClassType* getParent() const { return parent; }
  bool isDerivedFrom(const koClassType* other) const;

 private:
  const char* name;
  const koClassType* parent;
};

// Key and value pairs that a client hangs on an object.
class VADU_API koUserDataList {
 public:
  koUserDataList();
  ~koUserDataList();
  koUserDataList(const koUserDataList&) = delete;
  koUserDataList& operator=(const koUserDataList&) = delete;

  // False when there is no memory; an existing key takes the new value.
  bool set(const char* key, void* value);
  void* get(const char* key) const;
  int size() const { return count; }

  static void* operator new(std::size_t size) noexcept;
  static void operator delete(void* ptr, std::size_t size);

 private:
  struct Entry;
  Entry* head;
  int count;
};

class VADU_API koBase : public koMemBase {
 public:
  koBase();

  // With copy, the object keeps its own copy of the name (false when there is no memory for it);
  // without, it keeps the pointer, which must outlive it.
  virtual bool setName(const char* name, bool copy);
  // Creates the list when asked to and there is none yet; null when there is none.
  virtual koUserDataList* getUserDataList(bool create);
  virtual const koUserDataList* getUserDataList() const;
  virtual void deleteUserDataList();
  virtual const koClassType* getClassType() const;
  virtual bool isOfClassType(const koClassType* type) const;
  virtual bool isExactClassType(const koClassType* type) const;

  const char* getName() const { return name; }

  static const koClassType classType;

 protected:
  ~koBase() override;

 private:
  void releaseName();

  const char* name;
  bool ownsName;
  koUserDataList* userData;
};
