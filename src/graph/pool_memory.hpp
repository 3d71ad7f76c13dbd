// Memory for the large arrays of a graph (records, hash slots) that the
// worker pool fills at once: threads writing fresh pages queue on the
// system's page-table locks, so a large block is taken in huge pages where
// the system gives them, and, for an array written at random places, its
// pages are made up front, a stretch per thread.
#pragma once

#include <cstddef>

namespace graph {

// bytes of zeroed memory, aligned to 16 bytes at least, with its pages
// made on the pool when make_pages; nullptr when the system has none. Give
// it back with release_zeroed and the same size.
void* allocate_zeroed(size_t bytes, bool make_pages);
void release_zeroed(void* p, size_t bytes);
// Gives the whole pages of [p + used, p + bytes) of such memory back to the
// system, keeping the room: they read as zero when next touched. Room made
// up front and left unused then costs nothing.
void release_unused_pages(void* p, size_t used, size_t bytes);

// Asks for huge pages under the whole huge pages of [p, p + bytes) not
// made yet (memory taken from malloc, say, before it is first written): a
// large array then costs a few page faults instead of thousands.
void advise_huge_pages(const void* p, size_t bytes);

// Reserves room for n items of v, in huge pages where the system gives them.
template <class Vector>
void reserve_in_huge_pages(Vector& v, size_t n) {
  if (n <= v.capacity()) return;
  v.reserve(n);
  advise_huge_pages(v.data() + v.size(), (v.capacity() - v.size()) * sizeof(*v.data()));
}

}  // namespace graph
