#pragma once
// How the process's allocator hands memory back to the system.

namespace tolvan {

// Blocks of 128 KiB and more go back to the system as soon as they are freed. A long
// history makes a few buffers of tens of megabytes at start-up (the file read, the
// history's reply to the page); the C library would otherwise raise its own bar past their
// size after the first is freed, and keep every later one, freed, in the process for good.
void return_large_blocks_at_once();

}  // namespace tolvan
