// Drives two record buffers and their reference models through one sequence of
// operations read from bytes (puts, single gets, runs of gets, links both ways,
// clears, a final drain) and compares every result; the randomised test feeds it
// random bytes, the fuzz target the fuzzer's. Small store windows make lanes
// spill, so records straddle views and late records shift spilled bytes.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "buffer/backing_store.h"
#include "buffer/hx_buffer.h"
#include "buffer/testing/reference_buffer.h"
#include "driver/byte_order.h"

namespace hxtest {

class BufferOps {
public:
    BufferOps(const uint8_t* data, size_t size) : m_data(data), m_size(size) {}

    // The first difference from the model, or an empty string.
    std::string run() {
        static constexpr unsigned long c_windows[] = {64, 256, 4096, 1 << 20};
        const unsigned long window = c_windows[next() % 4];
        const size_t lanesA = 1 + next() % 4;
        const size_t lanesB = next() % 4;
        Side sides[2] = {Side(window, lanesA), Side(window, lanesB)};
        while (m_error.empty() && m_at < m_size) {
            const uint8_t op = next();
            Side& side = sides[op & 1];
            switch ((op >> 1) % 8) {
                case 0:
                case 1:
                case 2:
                    put(side);
                    break;
                case 3:
                    getOne(side);
                    break;
                case 4:
                    getRun(side, 1 + next() % 8);
                    break;
                case 5:
                    side.buffer->linkProviders(*sides[(op & 1) ^ 1].buffer);
                    side.model.link(sides[(op & 1) ^ 1].model);
                    break;
                case 6:
                    side.buffer->clearProviders();
                    side.model.clear();
                    break;
                default:
                    getRun(side, 1000);
                    break;
            }
            for (const Side& s : sides) {
                if (s.buffer->storeCount() != s.model.laneCount()) {
                    fail("lanes ", s.buffer->storeCount(), ", model ", s.model.laneCount());
                }
            }
        }
        for (Side& side : sides) {
            getRun(side, ~size_t{0});
        }
        return m_error;
    }

private:
    struct Side {
        Side(unsigned long window, size_t lanes)
            : buffer(std::make_unique<pwr::HXBuffer>(
                  lanes == 0 ? nullptr : std::make_unique<pwr::HXExtensibleBackingStore>(window), lanes, 0)),
              model(lanes) {}
        std::unique_ptr<pwr::HXBuffer> buffer;
        ReferenceBuffer model;
    };

    uint8_t next() { return m_at < m_size ? m_data[m_at++] : 0; }

    // Keeps the first difference.
    template <class... Parts>
    void fail(const Parts&... parts) {
        if (!m_error.empty()) return;
        std::ostringstream out;
        out << "operation ending at byte " << m_at << ": ";
        (out << ... << parts);
        m_error = out.str();
    }

    // Time stamps from a small range (ties and late records are common), now and
    // then 0 or an end mark; CPUs mostly among the lanes, now and then beyond them
    // or beyond the limit; payloads of four bytes and more.
    void put(Side& side) {
        const uint8_t a = next();
        const uint8_t b = next();
        const uint64_t time = a == 0xFF ? ReferenceBuffer::c_endMark : a == 0xFE ? 0 : 1 + a % 40;
        const uint16_t cpu = b >= 0xFC ? static_cast<uint16_t>(5000) : b >= 0xF0 ? 9 : b % 6;
        static constexpr uint16_t c_payloads[] = {4, 5, 17, 300};
        const uint16_t payload = c_payloads[(b >> 3) % 4];
        const uint32_t number = ++m_number;
        std::vector<uint8_t> bytes(sizeof(hx_driver_msg) + payload, static_cast<uint8_t>(number));
        hx_driver_msg header{};
        header.tsc = time;
        header.cpuidx = cpu;
        header.payloadLength = payload;
        std::memcpy(bytes.data(), &header, sizeof(header));
        pwr::le::putU32(bytes.data() + sizeof(header), number);
        const int got = side.buffer->put_msg(reinterpret_cast<const hx_driver_msg*>(bytes.data()), cpu);
        const int expected = side.model.put({time, number}, cpu);
        if (got != expected) {
            fail("put of ", number, " (time ", time, ", cpu ", cpu, ") gave ", got, ", model ", expected);
        }
    }

    bool check(const hx_driver_msg* m, Side& side) {
        const auto expected = side.model.get();
        if (m == nullptr || !expected) {
            if (m != nullptr || expected) {
                fail(m == nullptr ? "no record" : "a record", " where the model has ",
                     expected ? std::to_string(expected->number) : "none");
            }
            return false;
        }
        const uint64_t time = m->tsc;
        const uint16_t length = m->payloadLength;
        const uint32_t number = length >= 4 ? pwr::le::getU32(m->payload()) : 0;
        bool whole = length >= 4;
        for (uint16_t i = 4; i < length; ++i) whole = whole && m->payload()[i] == static_cast<uint8_t>(number);
        if (!whole || number != expected->number || time != expected->time) {
            fail("record ", number, " (time ", time, whole ? "" : ", damaged", ") where the model has ",
                 expected->number, " (time ", expected->time, ")");
            return false;
        }
        return true;
    }

    void getOne(Side& side) { check(side.buffer->get_msg(), side); }

    // get_msgs calls until `count` records or the end; every record of a call is
    // checked after the call.
    void getRun(Side& side, size_t count) {
        std::vector<const hx_driver_msg*> run(8);
        while (m_error.empty() && count > 0) {
            const size_t n = side.buffer->get_msgs(run.data(), std::min(count, run.size()));
            for (size_t i = 0; i < n; ++i) {
                if (!check(run[i], side)) return;
            }
            if (n == 0) {
                check(nullptr, side);
                return;
            }
            count -= n;
        }
    }

    const uint8_t* m_data;
    size_t m_size;
    size_t m_at = 0;
    uint32_t m_number = 0;
    std::string m_error;
};

}  // namespace hxtest
