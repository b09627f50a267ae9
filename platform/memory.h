// Memory made ready ahead of the allocations that will take it.
#pragma once

#include <cstddef>

namespace ml {

// Has the allocator keep the memory the program frees for its next allocations, and take large
// blocks from it too, instead of giving them back to the system, whence they would come again
// page by page: the programs run for a moment. Called at start (and by PrepareMemory).
void KeepFreedMemory();

// Makes the next bytes of memory the program allocates ready at once, where the system can: on
// Linux a page is otherwise made ready when it is first written, a fault each (some 15 us on a
// virtual machine), and planning thousands of entries takes thousands of pages. A page shared
// with a child process since is made ready again at its next write, so this comes after any
// child the work begins. Elsewhere, or where the system cannot, nothing is done.
void PrepareMemory(std::size_t bytes);

}  // namespace ml
