// Describes one metric container to the writers: header, notes, static rows,
// the timelines to show and the container's tags.
#pragma once

#include <string>

#include "writer/writer_message.h"

namespace pwr {

class TableMessage;
class TextNotes;

// Which residency timelines a writer shows for a container.
enum TimelineTableType : std::uint8_t {
    TimelineTimeAndPercentage = 0,
    TimelinePercentage = 1,
    TimelineTime = 2,
};

class MetricContainerInfoMessage : public WriterMessage {
public:
    std::uint8_t getMessageType() const override { return MESSAGE_METRIC_CONTAINER_INFO; }

    int setTextInfo(const TextNotes* notes);
    // The name framed by lines of '=' as long as the name.
    int setContainerHeader(const std::string& name);
    int addStaticTableRowInfo(const TableMessage* table);
    int setTimelineTableToDisplay(TimelineTableType type);
    int setMetricFeatureTag(const std::string& tag);
    int setMetricContainerTag(const std::string& tag);

    const TextNotes* getTextInfo() const { return m_textInfo; }
    const std::string& getContainerHeader() const { return m_containerHeader; }
    const TableMessage* getStaticTableRowInfo() const { return m_staticRows; }
    TimelineTableType getTimelineTableToDisplay() const { return m_timeline; }
    const std::string& getMetricFeatureTag() const { return m_featureTag; }
    const std::string& getMetricContainerTag() const { return m_containerTag; }

private:
    const TextNotes* m_textInfo = nullptr;
    std::string m_containerHeader;
    const TableMessage* m_staticRows = nullptr;
    TimelineTableType m_timeline = TimelineTimeAndPercentage;
    std::string m_featureTag;
    std::string m_containerTag;
};

}  // namespace pwr
