// The kernel driver's reply to the topology-change request: up to 227 records
// of 18 bytes (timestamp, type, processor, core, package) after a u16 count,
// turned into the CPU metadata's topology changes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <string>
#include <vector>

#include "base/clock_source.h"
#include "system/topology_change.h"

constexpr size_t c_topologyChangeReplySize = 4096;

// Appends the reply's OFFLINE and ONLINE PREPARE records; an ONLINE record turns
// the latest ONLINE PREPARE change of its processor into ONLINE (keeping that
// change's timestamp). -1 when an ONLINE record has no such change.
int decodeTopologyChanges(const uint8_t* reply, size_t size, unsigned long coresPerModule,
                          std::vector<pwr::TopologyChange>& changes);

// Converts the timestamps to the reference clock when the driver's clock was
// synchronised against another one, sorts them and drops the second of two
// consecutive ONLINE changes of one processor.
void orderTopologyChanges(std::vector<pwr::TopologyChange>& changes, const std::string& clockUuid,
                          const std::deque<pwr::HXClockSync>& syncs);
