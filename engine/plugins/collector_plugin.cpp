/*
 * Gives the answers of a collector that overrides none of the optional calls: immediate reads and
 * writes fail, a tick returns 1, no continuous result is handed over and any message is accepted.
 */
#include "plugins/collector_plugin.h"

#include "operations/operation.h"

CollectorPlugin::~CollectorPlugin() {
    // Each entry is deleted once, so a pointer must not be added twice.
    for (auto it = m_operations.rbegin(); it != m_operations.rend(); ++it) {
        delete *it;
    }
}

int CollectorPlugin::continuousCollectionTick() {
    return 1;
}

bool CollectorPlugin::getContinuousResult(pwr::HXBuffer&, CollectionData&) {
    return false;
}

bool CollectorPlugin::canCollectMessage(const pwr::InputMsg*) {
    return true;
}

int CollectorPlugin::doImmediateRead(pwr::Operation*, const std::string&) {
    return -1;
}

int CollectorPlugin::doImmediateRead(pwr::Operation*, const pwr::EntityHandle*) {
    return -1;
}

int CollectorPlugin::doImmediateWrite(pwr::Operation*, const std::string&) {
    return -1;
}

int CollectorPlugin::doImmediateWrite(const pwr::InputMsg*) {
    return -1;
}

bool CollectorPlugin::doesSupportLowOverhead() const {
    return false;
}
