// Photo files made by the tests: JPEGs with EXIF tags, HEIF files with an Exif item, XMP.
#pragma once

#include <exiv2/exiv2.hpp>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <stdexcept>
#include <string>

namespace vostrel::photo_fixtures {

namespace fs = std::filesystem;

// A blank JPEG carrying the given EXIF tags (key -> value as Exiv2 text), as bytes.
inline std::string jpeg_bytes(const std::map<std::string, std::string>& tags) {
    auto image = Exiv2::ImageFactory::create(Exiv2::ImageType::jpeg);
    Exiv2::ExifData exif;
    for (const auto& [k, v] : tags) {
        exif[k] = v;
    }
    image->setExifData(exif);
    image->writeMetadata();
    Exiv2::BasicIo& io = image->io();
    io.seek(0, Exiv2::BasicIo::beg);
    const Exiv2::DataBuf buf = io.read(static_cast<long>(io.size()));
    return std::string(reinterpret_cast<const char*>(buf.pData_),
                       static_cast<std::size_t>(buf.size_));
}

// The same written to path (by its wide name on Windows: Exiv2 would take a narrow one).
inline void make_jpeg(const fs::path& path, const std::map<std::string, std::string>& tags) {
    const std::string bytes = jpeg_bytes(tags);
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    if (!out.flush()) {
        throw std::runtime_error("cannot write " + path.string());
    }
}

inline std::string read_all(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

inline std::string be32(std::uint32_t v) {
    return {char(v >> 24), char(v >> 16), char(v >> 8), char(v)};
}
inline std::string be16(std::uint16_t v) {
    return {char(v >> 8), char(v)};
}
inline std::string box(const std::string& type, const std::string& body) {
    return be32(static_cast<std::uint32_t>(8 + body.size())) + type + body;
}

// The TIFF structure of a JPEG's Exif segment, as Exiv2 wrote it.
inline std::string tiff_block(const std::map<std::string, std::string>& tags) {
    const std::string jpeg = jpeg_bytes(tags);
    const std::size_t at = jpeg.find(std::string("Exif\0\0", 6));
    const std::size_t length =
        (static_cast<unsigned char>(jpeg[at - 2]) << 8) | static_cast<unsigned char>(jpeg[at - 1]);
    return jpeg.substr(at + 6, length - 8);
}

// A HEIF file whose Exif item lies in idat (in_idat) or in an mdat box after the meta box.
inline std::string heif_file(const std::string& tiff, bool in_idat) {
    const std::string item = be32(6) + std::string("Exif\0\0", 6) + tiff;
    const std::string ftyp = box("ftyp", std::string("heic") + be32(0) + "mif1heic");
    const std::string hdlr = box("hdlr", be32(0) + be32(0) + "pict" + std::string(12, '\0') + '\0');
    const std::string infe =
        box("infe", "\x02" + std::string(3, '\0') + be16(1) + be16(0) + "Exif" + '\0');
    const std::string iinf = box("iinf", be32(0) + be16(1) + infe);
    auto meta_with = [&](std::uint32_t offset) {
        // Version 1 (construction method present): 4-byte offsets and lengths, no base.
        const std::string iloc =
            box("iloc", "\x01" + std::string(3, '\0') + std::string("\x44\x00", 2) + be16(1) +
                            be16(1) + be16(in_idat ? 1 : 0) + be16(0) + be16(1) + be32(offset) +
                            be32(static_cast<std::uint32_t>(item.size())));
        return box("meta", be32(0) + hdlr + iinf + iloc + (in_idat ? box("idat", item) : ""));
    };
    if (in_idat) {
        return ftyp + meta_with(0);
    }
    const std::size_t meta_size = meta_with(0).size();
    return ftyp + meta_with(static_cast<std::uint32_t>(ftyp.size() + meta_size + 8)) +
           box("mdat", item);
}

// An XMP packet declaring count namespaces of its own.
inline std::string xmp_packet(const std::string& tag, int count) {
    std::string ns, props;
    for (int i = 0; i < count; ++i) {
        const std::string prefix = "p" + tag + "n" + std::to_string(i);
        ns += " xmlns:" + prefix + "=\"http://example.com/" + tag + "/" + std::to_string(i) + "/\"";
        props += "<" + prefix + ":v>x</" + prefix + ":v>";
    }
    return "<?xpacket begin=\"\" id=\"W5M0MpCehiHzreSzNTczkc9d\"?>"
           "<x:xmpmeta xmlns:x=\"adobe:ns:meta/\"><rdf:RDF "
           "xmlns:rdf=\"http://www.w3.org/1999/02/22-rdf-syntax-ns#\">"
           "<rdf:Description rdf:about=\"\"" +
           ns + ">" + props + "</rdf:Description></rdf:RDF></x:xmpmeta><?xpacket end=\"w\"?>";
}

}  // namespace vostrel::photo_fixtures
