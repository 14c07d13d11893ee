// The zip file format's writing side: entries written one after another into a seekable file
// (local header, data, then the header completed in place with CRC and sizes), and at the end
// the central directory, which lists the entries in an order of the caller's choosing. Data
// arrives already in its final form (deflated or stored); this class only frames it. Zip64
// records are written where a size, an offset or the entry count needs them. Layout:
// docs/zip.md ("Archive layout").
//
// Not thread-safe: one thread writes, or the caller serialises. Errors raise zeltor::Error with
// the system's reason.
#pragma once

#include <QByteArray>
#include <QString>
#include <ctime>
#include <vector>

namespace zeltor::zip {

class TZipWriter
{
public:
    enum Method : quint16
    {
        Stored = 0,
        Deflated = 8,
    };

    // Writes into fd (an empty file opened for writing, left open); `what` names the file in
    // error messages.
    TZipWriter(int fd, const QString& what);

    // Starts an entry at the current end: its local header with the CRC and sizes left open.
    // `expectedSize` (uncompressed) decides whether the header gets room for 64-bit sizes.
    // Returns the entry's index.
    int BeginEntry(const QString& name, time_t mtime, Method method, qint64 expectedSize);
    // Appends the entry's data as it is to be stored.
    void Write(const char* data, qint64 size);
    // Completes the current entry: its CRC and uncompressed size (the stored size is what was
    // written since BeginEntry).
    void EndEntry(quint32 crc, qint64 size);

    // Writes the central directory listing the given entries in that order (entries left out
    // stay in the file as unreferenced bytes) and the end records with the archive comment (at
    // most 65535 bytes). No entry may be open.
    void Finish(const std::vector<int>& order, const QByteArray& comment = QByteArray());

    qint64 BytesWritten() const { return offset_; }

private:
    struct Entry
    {
        QByteArray name;
        quint16 flags = 0, method = 0, dosTime = 0, dosDate = 0;
        quint32 crc = 0;
        quint64 compressed = 0, size = 0, offset = 0;
        bool zip64Local = false; // the local header holds 64-bit sizes
    };

    void put(const QByteArray& bytes);
    void putAt(quint64 offset, const QByteArray& bytes);
    void writeAt(quint64 offset, const char* data, qint64 size);

    int fd_;
    QString what_;
    quint64 offset_ = 0;
    std::vector<Entry> entries_;
    int open_ = -1;
};

} // namespace zeltor::zip
