#pragma once
// A hostile card: every answer the talker gets comes from the given bytes. Runs transmit (plain
// and under secure messaging, T=0 and T=1, traced or not) and command chaining over them and
// the reply parser on them directly; card-layer errors are the expected outcome, memory faults
// and other exceptions are not. Shared by a unit test and a fuzz target.
#include <cstddef>
#include <cstdint>

void runHostileCard(const uint8_t* data, size_t size);
