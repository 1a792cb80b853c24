/*
 * Builds the discovery request by setting the four header bytes, leaving the rest zero and storing
 * a checksum of the first 22 bytes, low byte first, in the last two.
 */
#include "searchreq.h"

QByteArray SEARCH_REQ::build(quint8 deviceId)
{
    QByteArray request(size, '\0');
    auto* bytes = reinterpret_cast<uchar*>(request.data());
    bytes[0] = deviceId;
    bytes[1] = 0xFF;
    bytes[2] = code & 0xFF;
    bytes[3] = code >> 8;
    const quint16 sum = checksum(bytes, size - 2);
    bytes[22] = sum & 0xFF;
    bytes[23] = sum >> 8;
    return request;
}

quint16 SEARCH_REQ::checksum(const uchar* data, int size)
{
    quint32 sum = 0;
    for (int i = 0; i < size; i += 2) {
        // For the request's header, bytes deviceId and 0xFF form the first word 0xFF00 | deviceId.
        const quint32 word = data[i] | (i + 1 < size ? quint32(data[i + 1]) << 8 : 0u);
        sum += word;
        // The carry folds back into the low bits; for example, 0x1FFFE becomes 0xFFFF.
        sum = (sum & 0xFFFF) + (sum >> 16); // end-around carry
    }
    return quint16(~sum);
}
