#pragma once

// Shared pieces of the document readers' tests: a tiny PNG written by Python, the way a test
// builds a package by hand (Python's zipfile) to show one fault of the XML a real tool never writes,
// and a read that must succeed.
#include "QvDocument/QvDocument.h"
#include "tests/common/QvTestTempDir.h"

#include <gtest/gtest.h>

#include <string>

// Python that defines png(w, h) -> bytes of a solid red PNG, for the fixtures' scripts.
inline const char* kQvTestPngPython = R"PY(
import struct, zlib
def png(w, h):
    raw = b"".join(b"\x00" + b"\xff\x00\x00" * w for _ in range(h))
    chunk = lambda t, d: struct.pack(">I", len(d)) + t + d + struct.pack(">I", zlib.crc32(t + d))
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", w, h, 8, 2, 0, 0, 0))
            + chunk(b"IDAT", zlib.compress(raw)) + chunk(b"IEND", b""))
)PY";

// Writes a zip at name holding the given parts (a Python dict literal of name: text or bytes).
inline int qvTestWritePackage(const QvTestTempDir& dir, const std::string& name, const std::string& partsDict)
{
    return dir.python(std::string(kQvTestPngPython) + "import zipfile\nparts = " + partsDict
        + "\nwith zipfile.ZipFile('" + name
        + "', 'w', zipfile.ZIP_DEFLATED) as z:\n"
          "    for k, v in parts.items():\n"
          "        z.writestr(k, v)\n");
}

// What the reader makes of the file; a test fails where it gives an error.
inline QvDocResult qvTestReadOk(QvResult<QvDocResult> (*reader)(const std::string&), const std::string& path)
{
    QvResult<QvDocResult> r = reader(path);
    EXPECT_TRUE(r.isOk()) << r.errorMessage();
    return r.isOk() ? r.value() : QvDocResult();
}
