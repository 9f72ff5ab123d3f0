// Inside the library and its program: the reference counting of the values a search tree makes and
// replaces, and the store's diagnostics.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include "common/probe_statistics.h"
#include "mmdb/database_value.h"

namespace mmdb {

using common::ProbeStatistics;

// Values made by the store's make functions are permanent. Owners that replace values again and
// again, as the search tree's merges do, make counted values instead: such a value lives while
// references to it remain (each from retain or its making, each from a map or array that holds it
// as a member), and the last release reclaims it, drops its references to its members and gives
// its id and storage to later values. The handle of a reclaimed value must not be used again; a
// counted value that a caller makes again without counting becomes permanent.

// While on, the store's make functions make counted values (uint16 and boolean values, which are
// few, and makeKey excepted), each with one reference for the caller, and makeMap and makeArray
// take over the caller's references to the members they are given (members that a later one of
// the same key replaces are released). Off, as at first, they make permanent values.
void setCounting(ValueStore& values, bool counting);
// A permanent string whatever the mode, for handles kept without references (map keys).
DatabaseValue makeKey(ValueStore& values, std::string_view text);
// As makeMap, but the map is counted (unless it already exists as a permanent value) and comes
// with one reference that the caller owns and must release.
DatabaseValue makeCountedMap(ValueStore& values, std::span<MapEntry> entries);
// As makeCountedMap, for entries sorted by key with each key once, whose mapHash is `hash`.
DatabaseValue makeCountedMap(ValueStore& values, std::span<const MapEntry> sortedEntries,
                             uint32_t hash);
// Adds a reference to a live value or drops one; dropping the last reclaims the value. Both do
// nothing to permanent values, and return whether the value is counted.
bool retain(ValueStore& values, DatabaseValue value);
bool release(ValueStore& values, DatabaseValue value);
// As makeCountedMap of sorted entries, taking over one reference the caller holds to each of the
// entries' values, as makeMap does while counting: a new map keeps them, a map already there gives
// them back.
DatabaseValue makeCountedMapAdopting(ValueStore& values, std::span<const MapEntry> sortedEntries,
                                     uint32_t hash);
// retain(`to`), then release(`from`), in one call.
void replaceReference(ValueStore& values, DatabaseValue from, DatabaseValue to);
// `count` retains of one value at once. Does nothing to permanent values.
void retainTimes(ValueStore& values, DatabaseValue value, uint32_t count);
// Drops a reference to the value unless it is the last one, whose release would reclaim the
// value; true when no reference is left to drop (a permanent value holds none). Only the value's
// count changes, so that this may run beside threads that read the store but never count its
// values, one thread at a time.
bool releaseUnlessLast(ValueStore& values, DatabaseValue value);
// Whether the value is counted rather than permanent. Only reads the store: several threads may
// ask at once while nothing changes it.
bool isCounted(const ValueStore& values, DatabaseValue value);

// The hash that the store keeps a map of these entries under, for findMap.
uint32_t mapHash(std::span<const MapEntry> sortedEntries);
// The map of exactly these entries (sorted by key, each key once), or kEmptyValue when the store
// holds none. Only reads the store: several threads may look up at once while nothing changes it,
// once prepareForSharedReads has been called.
DatabaseValue findMap(const ValueStore& values, std::span<const MapEntry> sortedEntries,
                      uint32_t hash);
// Builds the lookup table of maps again if clearLookupTables gave it back, so that findMap finds.
void prepareForSharedReads(ValueStore& values);

// Hints for a loop that will soon read a value: the first brings in where its kind, flags and
// storage address are, the second, called later, where a container's members are. Neither changes
// anything, and a value reclaimed meanwhile costs only a wasted fetch.
void prefetchValue(const ValueStore& values, DatabaseValue value);
void prefetchMembers(const ValueStore& values, DatabaseValue value);
// A hint for a loop that will soon read a string's text, called some time after prefetchValue of
// it: brings the text in. Any other value costs only the check.
void prefetchText(const ValueStore& values, DatabaseValue value);
// A hint for a loop that will soon retain or release a value: brings in its flags and its count.
void prefetchReferences(const ValueStore& values, DatabaseValue value);
// A hint for a loop that will soon make or find the map of this mapHash: brings in where the
// store's lookup of it starts.
void prefetchMapSlot(const ValueStore& values, uint32_t hash);
// The hint that follows it, once that slot is in: when it holds a map of the same hash, most
// likely the one to be found, brings in that map's entries, which the lookup compares.
void prefetchMapCandidate(const ValueStore& values, uint32_t hash);
// makeMap in two steps, for a caller that fetches where each map is looked up ahead of making
// it: the first sorts the entries as makeMap does (dropping, and while counting releasing, those
// that a later entry of the same key replaces) and returns how many are left; the second makes
// the map of such sorted entries, whose mapHash is `hash`, as makeMap would in the current mode.
size_t sortMapEntries(ValueStore& values, std::span<MapEntry> entries);
DatabaseValue makeSortedMap(ValueStore& values, std::span<const MapEntry> sortedEntries,
                            uint32_t hash);
// The hashes by which the store finds strings and scalars (doubles, uint32, uint64 and int32
// values, by the bits their payloads hold), for callers that compute them ahead, on any thread;
// and the make functions that take them, which are makeString and the scalar kinds' own. A
// scalar's hash is given by its low 32 bits, which callers may keep alone.
uint32_t stringHash(std::string_view text);
uint64_t scalarHash(ValueKind kind, uint64_t bits);
DatabaseValue makeStringOfHash(ValueStore& values, std::string_view text, uint32_t hash);
DatabaseValue makeScalarOfHash(ValueStore& values, ValueKind kind, uint64_t bits, uint32_t hashLow);
// Starts loading the slot where the lookup of a string or a scalar of this hash begins, ahead of
// making it.
void prefetchString(const ValueStore& values, uint32_t hash);
void prefetchScalar(const ValueStore& values, uint64_t hash);

// One more than the largest id given so far, the empty value's included; ids are below this.
size_t valueCount(const ValueStore& values);
// Number of values alive now, the empty value included: made and not reclaimed.
size_t liveValueCount(const ValueStore& values);
// Over the tables of strings, maps, arrays and other scalars (not the direct table of uint16s).
ProbeStatistics probeStatistics(const ValueStore& values);

}  // namespace mmdb
