#pragma once
// The connection service's and the latency test's hooks over one entry pool: a connect and a
// latency test dial a pooled node through its entry, connect attempts, recoveries and engaged use
// go to the pool, a good liveness probe may fail the entry back, and the fresh-egress probe and
// the latency bypass run through the same latency test. The app wires the process-wide services
// with it; tests wire their own pool, service and latency test the same way.
namespace kq {

class EntryPool;
class LatencyTest;
class MirdCore;

void wireEntryPoolHooks(MirdCore& mird, EntryPool& pool, LatencyTest& latency);

}  // namespace kq
