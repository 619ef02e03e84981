// The operation of the file collector: a path pattern naming files, sysfs or
// procfs attributes or directories whose contents a collection records as
// key/value pairs (path, contents).
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "operations/operation.h"
#include "system/message_metadata.h"

namespace pwr {

class FILEOperation : public Operation {
public:
    using PathValuePairs = std::vector<std::pair<std::string, std::string>>;

    explicit FILEOperation(const std::string& path = "");

    // PATH, SIZE (bytes per file, -1 as much as fits) and RECURSION-LEVEL: 0; any other key -1.
    int set(const std::string& key, const std::string& value) override;
    OperationMetadata* getOperationMetadata() const override;
    Operation* clone() const override { return new FILEOperation(*this); }

    const std::string& getPath() const { return m_path; }
    int64_t getByteCount() const { return m_byteCount; }
    const PathValuePairs& getPathValuePairs() const { return m_pairs; }
    void addPathValuePair(const std::string& path, const std::string& value) { m_pairs.emplace_back(path, value); }

private:
    std::string m_path;
    PathValuePairs m_pairs;
    int64_t m_byteCount = -1;
    int8_t m_recursionLevel = -1;
};

// The metadata record of a FILE operation: name, "FILE", size 0, the path as message tag.
class FILEOperationMetadata : public OperationMetadata {
public:
    FILEOperationMetadata(const std::string& name, const std::string& path);
    const std::string& getPath() const { return m_path; }

private:
    std::string m_path;
};

}  // namespace pwr
