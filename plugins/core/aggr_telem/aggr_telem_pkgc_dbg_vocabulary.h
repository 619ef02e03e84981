// What the package C-state debug plug-in and its instances share: the feature
// table, the counter types a debug counter field can be of (block and wake
// causes, cannot-go-deeper and high-residency counts) with the tag, name, note
// and quantity of each type's metric, the classification of a field name, the
// IP short name of a field, and the process-wide IP description map.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <unordered_map>

#include "aggr_telem/aggr_telem_instance.h"

// A feature of the package C-state debug plug-in: no note and no requirements; its title is the
// prefix of every metric title and ends in " (".
using AggrTelemPkgcDbgFeatureInfo = AggrTelemFeatureRow;

namespace pkgcdbg {

// 0..28 are counter types; c_noCounterType stands for a field of none of them.
using CounterType = int;
constexpr CounterType c_counterTypes = 29;
constexpr CounterType c_noCounterType = 29;

extern const char* const c_aggrTelemPkgCDbgTag;

const std::map<uint32_t, AggrTelemPkgcDbgFeatureInfo>& featureTable();

// The text a field name contains to be of `type`, its metric's tag, name and note (empty for types 6..28).
const std::string& counterTypeText(CounterType type);
const std::string& metricTag(CounterType type);
const std::string& metricName(CounterType type);
const std::string& metricNote(CounterType type);
// Block causes and categories count 1 ms intervals ("Time", ms); every other type counts occurrences.
bool countsTime(CounterType type);

// The first counter type, in an order that tries longer texts before their prefixes, whose text
// occurs in the field name; c_noCounterType when none does.
CounterType getCounterType(const std::string& fieldName);

// The part of a field name that names the IP block: the tokens after the counter-type text.
// A name of fewer than three "-" tokens is reported (under `tag`) and returned unchanged.
std::string getIpShortName(const std::string& tag, const std::string& fieldName, const std::string& typeText);

// Field name -> description of the IP block it counts; shared by every instance of the process.
std::unordered_map<std::string, std::string>& ipNameDescriptionMap();

}  // namespace pkgcdbg
