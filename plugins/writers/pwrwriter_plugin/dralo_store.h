// The file side of the `.pwr` writer: one backing store per store id (the
// system store and one per metric), each holding its records in write order
// (1 MiB in memory, the rest in a private spill file of the engine's store),
// and the assembly that copies the supported stores into "<base>.pwr" in
// ascending id order, or removes the file when the run wrote no data.
#pragma once

#include <cstdint>
#include <cstdio>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "buffer/backing_store.h"

namespace dralo {

constexpr const char* UNKNOWN_METRIC_NAME = "unknown_metric";

class DraloBackingStoreManager {
public:
    explicit DraloBackingStoreManager(const std::string& name);
    // 0 when every byte was stored.
    int pushBuffer_i(const void* bytes, std::uint32_t size);
    // Copies the store into `file`; 1 (with its message) on failure or for a store that is not supported.
    int flush(FILE* file);
    const std::string& name() const { return m_name; }
    bool supported() const { return m_supported; }
    void setUnsupported() { m_supported = false; }
    const std::string& path() const { return m_store.path(); }
    std::size_t size() const { return m_store.size(); }

private:
    pwr::HXExtensibleBackingStore m_store;
    std::string m_name;
    bool m_supported = true;
};

class DraloWriterImpl {
public:
    explicit DraloWriterImpl(const std::string& extension) : m_extension(extension) {}
    // Starts a run: no stores, valid, no data, output file "<base><extension>".
    void reset(const std::string& outputBase);
    DraloBackingStoreManager* getBackingStore(const std::string& name, std::uint64_t id);
    DraloBackingStoreManager* findStore(std::uint64_t id);
    // Assembles the file (see above); always releases every store.
    int fini();
    // Drops every store and its spill file without writing anything.
    void releaseStores() { m_stores.clear(); }
    // Bytes written after the last store: the closing record of the file.
    void setTrailer(const std::vector<std::uint8_t>& bytes) { m_trailer = bytes; }
    bool valid() const { return m_valid; }
    void setInvalid() { m_valid = false; }
    // Notes that a data record (a sample or a wakelock pair) was written: the file is kept.
    void setHasData() { m_hasData = true; }

private:
    std::string m_extension;
    std::string m_fileName;
    std::map<std::uint64_t, std::unique_ptr<DraloBackingStoreManager>> m_stores;
    std::vector<std::uint8_t> m_trailer;
    bool m_valid = true;
    bool m_hasData = false;
};

}  // namespace dralo
