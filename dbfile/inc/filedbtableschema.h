// FileDBTableSchema: the pieces a table's schema is declared with, and what
// is derived from a schema: the slot's encoding, decoding and size, a record's
// index keys, and the filling, emptying, checking and searching of a master
// index.
//
// Each table family declares its schema once (FileDBKeySchema,
// FileDBKeyPairSchema, FileDBCRLSchema): its types, file type and minor
// versions, its slot layout as a Slot of the record-fields members in slot
// order, and its index keys as Keys of Unique and Multi keys. A key names
//   - the member of the record fields it is read from,
//   - the copy kept in the index entry of the identifier map,
//   - the member index of the master index that holds it,
//   - its lookup kind (the public number of zef/zefdbmanager.h),
//   - how a caller's lookup object becomes the key (Lookup),
//   - how the key is taken from a record (a member function of the family's
//     Source, which holds the record and what its digests are computed with),
//   - for a unique key, the code that reports it already taken.
// The keys are listed in the order of the master index's members; every walk
// over them (insert, erase, the checks, the bulk fill, the fields of a
// record) goes in that order. Lookup kind 0 is not a key: unique 0 is the
// record identifier (the identifier map), multi 0 every record (the slots).
//
// Everything is resolved at compile time: each walk unrolls into the calls
// on the named members it stands for, with no virtual or indirect call per
// key or per record.
#ifndef DBFILE_FILEDBTABLESCHEMA_H
#define DBFILE_FILEDBTABLESCHEMA_H

#include <cstddef>
#include <cstdint>
#include <utility>

#include "filedbbuffer.h"
#include "filedbmultiindex.h"
#include "filedbuniqueindex.h"
#include "zef/zefasn.h"
#include "zef/zefbuffer.h"
#include "zef/zefcrypto.h"
#include "zef/zefdbmanager.h"
#include "zef/zeferrors.h"
#include "zef/zefexception.h"

struct FileDBTableSchema {
  // A caller's lookup object as an index key. The toolkit's down-cast throws
  // for an object of another type.
  using Lookup = ZEFBuffer (*)(const ZEFASNObject& key, const ZEFAlgorithmFactory& factory);

  // The label key: the label string's bytes.
  static ZEFBuffer labelKey(const ZEFASNObject& key, const ZEFAlgorithmFactory&) {
    return ZEFDBUtility::asnToLabelBuffer(ZEFDBUtility::downcastLabelString(key));
  }
  // A digest key: SHA-1 of the object, down-cast first to the type it must be.
  template <auto Downcast>
  static ZEFBuffer digestKey(const ZEFASNObject& key, const ZEFAlgorithmFactory& factory) {
    return ZEFDBUtility::getSHA1Digest(Downcast(key), factory);
  }

  // The class a member pointer points into.
  template <class M>
  struct MemberOf;
  template <class C, class T>
  struct MemberOf<T C::*> {
    using Class = C;
  };

  // One index key (see above). Index is a FileDBUniqueIndex member for a
  // Unique key, a FileDBMultiIndex member for a Multi one.
  template <bool IsUnique, uint32_t Kind, long Duplicate, auto FieldMember, auto EntryMember, auto IndexMember,
            Lookup Find, auto FromRecord>
  struct Key {
    static constexpr bool kUnique = IsUnique;
    static constexpr uint32_t kKind = Kind;
    static constexpr long kDuplicate = Duplicate;
    static constexpr auto index = IndexMember;
    static constexpr auto fromRecord = FromRecord;
    using Fields = typename MemberOf<decltype(FieldMember)>::Class;
    using Entry = typename MemberOf<decltype(EntryMember)>::Class;

    static const ZEFBuffer& of(const Fields& f) { return f.*FieldMember; }
    static const ZEFBuffer& of(const Entry& e) { return e.*EntryMember; }
    static ZEFBuffer& in(Fields& f) { return f.*FieldMember; }
    static ZEFBuffer& in(Entry& e) { return e.*EntryMember; }
    static ZEFBuffer lookup(const ZEFASNObject& key, const ZEFAlgorithmFactory& factory) { return Find(key, factory); }
  };
  template <UniqueIndexKind Kind, long Duplicate, auto FieldMember, auto EntryMember, auto IndexMember, Lookup Find,
            auto FromRecord>
  using Unique =
      Key<true, static_cast<uint32_t>(Kind), Duplicate, FieldMember, EntryMember, IndexMember, Find, FromRecord>;
  template <MultiIndexKind Kind, auto FieldMember, auto EntryMember, auto IndexMember, Lookup Find, auto FromRecord>
  using Multi = Key<false, static_cast<uint32_t>(Kind), 0, FieldMember, EntryMember, IndexMember, Find, FromRecord>;

  // The slot layout: the record-fields members in slot order, each a u32
  // (4 bytes) or a byte string (a 4-byte length, then the bytes).
  template <auto... Members>
  struct Slot {
    template <class F>
    static void decode(F& fields, FileDBBuffer& buffer) {
      buffer.setPosition(0);
      (buffer.get(fields.*Members), ...);
    }
    template <class F>
    static uint64_t encode(const F& fields, FileDBBuffer& buffer) {
      buffer.reset();
      (buffer.put(fields.*Members), ...);
      return buffer.getUsedLength();
    }
    template <class F>
    static uint64_t size(const F& fields) {
      return (sizeOf(fields.*Members) + ...);
    }

   private:
    static constexpr uint64_t sizeOf(uint32_t) { return 4; }
    static uint64_t sizeOf(const ZEFBuffer& b) { return 4 + b.getLength(); }
  };

  // A table's index keys, and the master-index operations made of them.
  // MI is the master index: its members named by the keys and recordIDIndex.
  template <class... K>
  struct Keys {
    static constexpr size_t kCount = sizeof...(K);
    static constexpr size_t kUniqueCount = ((K::kUnique ? 1 : 0) + ...);

    // Every lookup kind of one sort (unique or multi) is listed once, and
    // they run from 1 without a gap; every unique key has a code of its own.
    static constexpr bool kindsAreOneToN(bool unique) {
      constexpr uint32_t kinds[] = {K::kKind...};
      constexpr bool uniques[] = {K::kUnique...};
      uint32_t n = 0;
      for (size_t i = 0; i < kCount; ++i) n += uniques[i] == unique ? 1 : 0;
      for (uint32_t kind = 1; kind <= n; ++kind) {
        uint32_t seen = 0;
        for (size_t i = 0; i < kCount; ++i) seen += uniques[i] == unique && kinds[i] == kind ? 1 : 0;
        if (seen != 1) return false;
      }
      return true;
    }
    static constexpr bool codesAreDistinct() {
      constexpr long codes[] = {K::kDuplicate...};
      constexpr bool uniques[] = {K::kUnique...};
      for (size_t i = 0; i < kCount; ++i) {
        if (!uniques[i]) continue;
        if (codes[i] == zef_err::kDuplicateRecordID) return false;
        for (size_t j = i + 1; j < kCount; ++j) {
          if (uniques[j] && codes[i] == codes[j]) return false;
        }
      }
      return true;
    }
    // Whether the table has a lookup of that sort and kind (0 always: the
    // record identifier, every record).
    static constexpr bool has(bool unique, uint32_t kind) {
      return kind == 0 || ((K::kUnique == unique && K::kKind == kind) || ...);
    }

    static_assert(kindsAreOneToN(true), "unique lookup kinds must be 1..n, each once");
    static_assert(kindsAreOneToN(false), "multi lookup kinds must be 1..n, each once");
    static_assert(codesAreDistinct(), "each unique key reports a code of its own");

    // The keys of a record, into its fields, in key order.
    template <class F, class Source>
    static void fromRecord(F& fields, Source& source) {
      ((K::in(fields) = (source.*K::fromRecord)()), ...);
    }

    // Throws code 574020 when the identifier is indexed, else the code of
    // the first unique key already indexed; changes nothing.
    template <class MI, class F>
    static void check(const MI& mi, const F& fields, const char* sourcePath, int line) {
      if (mi.recordIDIndex->count(fields.recordID) != 0) {
        throw ZEFDBException(sourcePath, line, zef_err::kDuplicateRecordID);
      }
      (checkOne<K>(mi, fields, sourcePath, line), ...);
    }

    // The identifier's entry (created or overwritten) with copies of the
    // keys, then every member index.
    template <class MI, class F>
    static void insertCopy(MI& mi, uint64_t position, const F& fields) {
      auto& entry = (*mi.recordIDIndex)[fields.recordID];
      entry.position = position;
      ((K::in(entry) = K::of(fields)), ...);
      (enter<K>(mi, position, fields.recordID, K::of(fields)), ...);
    }
    // Every member index, then the keys moved out of fields into the entry.
    template <class MI, class F>
    static void insertMoved(MI& mi, uint64_t position, F& fields) {
      (enter<K>(mi, position, fields.recordID, K::of(fields)), ...);
      auto& entry = (*mi.recordIDIndex)[fields.recordID];
      entry.position = position;
      ((K::in(entry) = std::move(K::in(fields))), ...);
    }

    // Takes record id out of every member index by the keys of from (an
    // index entry or record fields), then out of the identifier map: from
    // may be the stored entry, freed with it.
    template <class MI, class From>
    static void erase(MI& mi, uint32_t id, uint64_t position, const From& from) {
      (leave<K>(mi, id, position, K::of(from)), ...);
      mi.recordIDIndex->erase(id);
    }

    template <class MI>
    static void clear(MI& mi) {
      ((mi.*K::index).erase(), ...);
      mi.recordIDIndex->clear();
    }
    template <class MI>
    static void beginBulk(MI& mi) {
      ((mi.*K::index).beginBulk(), ...);
    }
    template <class MI>
    static void endBulk(MI& mi) {
      ((mi.*K::index).endBulk(), ...);
    }

    // The unique key of kind for a caller's lookup object: false when no
    // unique key has that kind; else value is what the index holds (null
    // when the key is not indexed).
    template <class MI>
    static bool findUnique(MI& mi, uint32_t kind, const ZEFASNObject& key, const ZEFAlgorithmFactory& factory,
                           const UniqueIndexValue*& value) {
      return (findOne<K>(mi, kind, value, [&] { return K::lookup(key, factory); }) || ...);
    }
    // The same with the key taken from record fields.
    template <class MI, class F>
    static bool findUniqueOf(MI& mi, uint32_t kind, const F& fields, const UniqueIndexValue*& value) {
      return (findOne<K>(mi, kind, value, [&]() -> const ZEFBuffer& { return K::of(fields); }) || ...);
    }

    // The multi index of kind, and in digest the key of the caller's lookup
    // object; null when no multi key has that kind.
    template <class MI>
    static FileDBMultiIndex* multiIndex(MI& mi, uint32_t kind, const ZEFASNObject& key,
                                        const ZEFAlgorithmFactory& factory, ZEFBuffer& digest) {
      FileDBMultiIndex* found = nullptr;
      static_cast<void>((multiOne<K>(mi, kind, key, factory, digest, found) || ...));
      return found;
    }

    // An update's rule for every unique key, in key order: throws the key's
    // code when the record's new key differs from the stored one and another
    // record has it.
    template <class MI, class E, class F>
    static void checkUpdate(MI& mi, const E& stored, const F& updated, const char* sourcePath, int line) {
      (conflictOne<K>(mi, stored, updated, sourcePath, line), ...);
    }

   private:
    template <class Key, class MI, class F>
    static void checkOne(const MI& mi, const F& fields, const char* sourcePath, int line) {
      if constexpr (Key::kUnique) {
        if ((mi.*Key::index).find(Key::of(fields)) != nullptr) throw ZEFDBException(sourcePath, line, Key::kDuplicate);
      }
    }
    template <class Key, class MI>
    static void enter(MI& mi, uint64_t position, uint32_t id, const ZEFBuffer& key) {
      if constexpr (Key::kUnique) {
        (mi.*Key::index).insert(key, UniqueIndexValue{position, id});
      } else {
        (mi.*Key::index).insert(key, MultiIndexValue{static_cast<uint32_t>(position), id});
      }
    }
    // A unique key goes only while it still names this record (a later slot
    // may have taken it over at connect); of a multi key only this record's
    // value goes.
    template <class Key, class MI>
    static void leave(MI& mi, uint32_t id, uint64_t position, const ZEFBuffer& key) {
      if constexpr (Key::kUnique) {
        (mi.*Key::index).eraseOwned(key, id);
      } else {
        (mi.*Key::index).erase(key, MultiIndexValue{static_cast<uint32_t>(position), id});
      }
    }
    template <class Key, class MI, class KeyOf>
    static bool findOne(MI& mi, uint32_t kind, const UniqueIndexValue*& value, const KeyOf& keyOf) {
      if constexpr (Key::kUnique) {
        if (kind != Key::kKind) return false;
        value = (mi.*Key::index).find(keyOf());
        return true;
      } else {
        return false;
      }
    }
    template <class Key, class MI>
    static bool multiOne(MI& mi, uint32_t kind, const ZEFASNObject& key, const ZEFAlgorithmFactory& factory,
                         ZEFBuffer& digest, FileDBMultiIndex*& found) {
      if constexpr (Key::kUnique) {
        return false;
      } else {
        if (kind != Key::kKind) return false;
        digest = Key::lookup(key, factory);
        found = &(mi.*Key::index);
        return true;
      }
    }
    template <class Key, class MI, class E, class F>
    static void conflictOne(MI& mi, const E& stored, const F& updated, const char* sourcePath, int line) {
      if constexpr (Key::kUnique) {
        const ZEFBuffer& now = Key::of(updated);
        if (Key::of(stored).compare(now) != 0 && (mi.*Key::index).find(now) != nullptr) {
          throw ZEFDBException(sourcePath, line, Key::kDuplicate);
        }
      }
    }
  };
};

#endif  // DBFILE_FILEDBTABLESCHEMA_H
