// Cuts the seed corpora of the targets whose input is not a whole capture
// out of the simulator's recordings:
//   udp_extract/  a record's link type (as fuzz_support.h picks it) and frame,
//   assembler/    default settings, then the recording's datagrams as raw
//                 datagram operations (assembler_fuzz.cpp),
//   algo/         configurations with a cloud of the recording's first points.
// Usage: kalvix-fuzz-seed-maker SEEDS_DIR RECORDING...
#include <sys/stat.h>

#include <cstdint>
#include <cstdio>
#include <exception>
#include <fstream>
#include <string>
#include <vector>

#include "devicelib/capture/capture_reader.h"
#include "devicelib/capture/udp.h"
#include "devicelib/protocol/assembler.h"
#include "devicelib/protocol/wire.h"
#include "fuzz_support.h"

namespace {

namespace devlib = kalvix::devlib;
using Bytes = std::vector<uint8_t>;

// A failed open and a failed write both leave the stream in a failed state, so the single test
// after the write covers both. The exception ends the run through main, which prints it.
void Save(const std::string& path, const Bytes& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    if (!out) {
        throw std::runtime_error(path + ": cannot write");
    }
}

// Low byte first: 0x0102 is stored as 02 01.
void Put16(Bytes& b, uint16_t v) {
    b.push_back(static_cast<uint8_t>(v));
    b.push_back(static_cast<uint8_t>(v >> 8));
}

// Stores the bit pattern rather than text, low byte first whatever the host's byte order, so the
// value survives exactly. Always eight bytes.
void PutDouble(Bytes& b, double v) {
    const uint64_t bits = kalvix::fuzz::BitsOf(v);
    for (int i = 0; i < 8; ++i) {
        b.push_back(static_cast<uint8_t>(bits >> (8 * i)));
    }
}

// Gives the index of the link type in kLinkTypes, the form in which a udp_extract input names it,
// or 0xFF when the table lacks the type.
uint8_t SelectorOf(uint32_t link_type) {
    for (std::size_t i = 0; i < kalvix::fuzz::kLinkTypeCount; ++i) {
        if (kalvix::fuzz::kLinkTypes[i] == link_type) {
            return static_cast<uint8_t>(i);
        }
    }
    return 0xFF;
}

// Cuts at the first dot after the last slash, so "a/run.1.pcap" gives "run". Recordings with equal
// stems share seed names, and the later one overwrites the earlier one's files.
std::string Stem(const std::string& path) {
    const std::size_t slash = path.find_last_of('/');
    std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
    return name.substr(0, name.find('.'));
}

// One pass over the recording feeds all three corpora. The index i counts records, including those
// skipped by continue, so the limits of 6 and 24 are on records read, not on datagrams found.
void Cut(const std::string& seeds, const std::string& recording) {
    const std::string stem = Stem(recording);
    devlib::CaptureReader reader(recording);
    devlib::CaptureRecord record;
    Bytes assembler(16, 0);  // every setting at its default
    std::vector<kalvix::RawPoint> points;
    for (int i = 0; reader.Next(record); ++i) {
        // Saved before extraction is tried, so frames that carry no UDP become seeds too.
        if (i < 6) {
            Bytes udp{SelectorOf(record.link_type)};
            udp.insert(udp.end(), record.data, record.data + record.caplen);
            std::string name = seeds;
            name += "/udp_extract/" + stem + "-" + std::to_string(i);
            Save(name, udp);
        }
        devlib::UdpDatagram d;
        if (devlib::ExtractUdp(record.link_type, record.data, record.caplen, d) != devlib::UdpExtract::Ok) {
            continue;
        }
        if (i < 24) {
            assembler.push_back(0);  // a datagram as bytes
            // A UDP length is 16 bits wide and includes the 8-byte header, so a payload length
            // fits in two bytes.
            Put16(assembler, static_cast<uint16_t>(d.length));
            assembler.insert(assembler.end(), d.payload, d.payload + d.length);
        }
        devlib::wire::PacketHeader h;
        // The limit is tested twice: here it spares decoding more headers once the cloud is full,
        // and in the loop it stops within a packet. With 89 points in the first packet, 7 come
        // from the next. The type is read only after DecodeHeader has succeeded.
        if (points.size() < 96 &&
            devlib::wire::DecodeHeader(d.payload, d.length, h) == devlib::wire::DecodeStatus::Ok &&
            h.type == devlib::wire::PacketType::Points) {
            for (std::size_t p = 0; p < h.point_count && points.size() < 96; ++p) {
                points.push_back(
                    devlib::ToRawPoint(h, devlib::wire::DecodePoint(d.payload, h, p), devlib::PointSettings{}));
            }
        }
    }
    Save(seeds + "/assembler/" + stem, assembler);

    const char* configs[] = {
        "",
        "model = any\nintensity_min = 20\nstride = 2\n",
        "voxel_size = 0.25 # metres\r\n",
        "isolated_radius = 1\nisolated_min_neighbors = 1\n",
        ("model = KL32\nintensity_min = 5\nstride = 3\nvoxel_size = 0.1\nisolated_radius = 0.5\n"
         "isolated_min_neighbors = 2\n"),
    };
    int c = 0;
    for (const char* config : configs) {
        const std::string text = config;
        // The length prefix is one byte, so a configuration must stay within 255 characters; the
        // longest here has 108.
        Bytes algo{static_cast<uint8_t>(text.size())};
        algo.insert(algo.end(), text.begin(), text.end());
        algo.push_back(0);                                    // sensor: any
        algo.push_back(1);                                    // cloud: coordinates as bits
        // Fits one byte because collection stops at 96 points. Each point then takes 25 bytes:
        // three doubles and an intensity byte.
        algo.push_back(static_cast<uint8_t>(points.size()));  // point count
        for (const kalvix::RawPoint& p : points) {
            PutDouble(algo, p.x);
            PutDouble(algo, p.y);
            PutDouble(algo, p.z);
            // The fraction is dropped and the rest reduced to 0..254, so 254 stays 254, 255
            // becomes 0 and 300 becomes 45.
            algo.push_back(static_cast<uint8_t>(static_cast<uint32_t>(p.intensity) % 255));
        }
        algo.insert(algo.end(), {1, 2, 3, 4, static_cast<uint8_t>(c)});  // each filter alone
        std::string name = seeds;
        name += "/algo/" + stem + "-" + std::to_string(c++);
        Save(name, algo);
    }
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) {
        std::fprintf(stderr, "usage: kalvix-fuzz-seed-maker SEEDS_DIR RECORDING...\n");
        return 2;
    }
    const std::string seeds = argv[1];
    try {
        // The result of mkdir is not looked at, so directories left by an earlier run are fine;
        // one that could not be made shows up when Save fails.
        for (const char* sub : {"/udp_extract", "/assembler", "/algo"}) {
            ::mkdir((seeds + sub).c_str(), 0755);
        }
        // The first recording that throws ends the run with status 1; seeds already written stay.
        for (int i = 2; i < argc; ++i) {
            Cut(seeds, argv[i]);
        }
    } catch (const std::exception& e) {
        std::fprintf(stderr, "kalvix-fuzz-seed-maker: %s\n", e.what());
        return 1;
    }
    return 0;
}
