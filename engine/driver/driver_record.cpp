/*
 * Converts stream records between hx_driver_msg and their stored bytes. The encoder and decoder
 * use fixed offsets, while appendRecord gets the same layout by appending the fields in order, so
 * a layout change must be made in all three.
 */
#include "driver/driver_record.h"

#include "driver/byte_order.h"

namespace pwr {

void encodeRecordHeader(const hx_driver_msg& msg, uint8_t* out) {
    le::putU64(out, msg.tsc);
    le::putU16(out + 8, msg.cpuidx);
    out[10] = msg.pluginId;
    out[11] = msg.metricId;
    out[12] = msg.msgId;
    // Offset 13 is unaligned, which putU16 allows because it copies bytes.
    le::putU16(out + 13, msg.payloadLength);
}

void decodeRecordHeader(const uint8_t* in, hx_driver_msg& msg) {
    msg.tsc = le::getU64(in);
    msg.cpuidx = le::getU16(in + 8);
    msg.pluginId = in[10];
    msg.metricId = in[11];
    msg.msgId = in[12];
    msg.payloadLength = le::getU16(in + 13);
}

void appendRecord(std::vector<uint8_t>& out, uint64_t tsc, uint16_t cpu, uint8_t pluginId, uint8_t metricId,
                  uint8_t msgId, const uint8_t* payload, uint16_t payloadLength) {
    le::append(out, tsc, 8);
    le::append(out, cpu, 2);
    out.push_back(pluginId);
    out.push_back(metricId);
    out.push_back(msgId);
    le::append(out, payloadLength, 2);
    // The payload must not point into `out`, whose storage may move as it grows.
    out.insert(out.end(), payload, payload + payloadLength);
}

}  // namespace pwr
