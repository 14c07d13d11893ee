// Deflate on several threads: whatever the input's size relative to the chunks, the pieces form
// one raw deflate stream that zlib inflates back to the input, with the input's CRC-32, and the
// result is about as small as one stream at the same level.
#include "platform/os/error.h"
#include "platform/zip/parallel_deflate.h"
#include "tests/platform/zip/zip_test_data.h"

#include <QBuffer>
#include <gtest/gtest.h>
#include <zlib.h>

namespace zeltor::zip {
namespace {

constexpr qint64 Chunk = 64 * 1024;

// The raw deflate stream inflated; a null array when it is not one complete valid stream.
QByteArray inflateRaw(const QByteArray& stream, qsizetype expected)
{
    z_stream z{};
    if (inflateInit2(&z, -15) != Z_OK)
        return {};
    QByteArray out(expected + 1, Qt::Uninitialized);
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(stream.constData()));
    z.avail_in = uInt(stream.size());
    z.next_out = reinterpret_cast<Bytef*>(out.data());
    z.avail_out = uInt(out.size());
    const int rc = inflate(&z, Z_FINISH);
    const bool whole = rc == Z_STREAM_END && z.avail_in == 0;
    out.resize(qsizetype(z.total_out));
    inflateEnd(&z);
    return whole ? out : QByteArray();
}

using test_data::noise;
using test_data::records;

TEST(ParallelDeflate, ChunksJoinIntoOneStreamWithTheInputsCrc)
{
    const struct
    {
        const char* what;
        QByteArray input;
    } cases[] = {
        {"empty", {}},
        {"one byte", "x"},
        {"exactly one chunk", records(Chunk)},
        {"one byte more", records(Chunk + 1)},
        {"many chunks", records(20 * Chunk + 123)},
        {"incompressible", noise(5 * Chunk + 8)},
        {"repetitive", QByteArray(9 * Chunk, 'a')},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        for (const int threads : {1, 3}) {
            QByteArray input = c.input, stream;
            QBuffer in(&input), out(&stream);
            in.open(QIODevice::ReadOnly);
            out.open(QIODevice::WriteOnly);
            TDeflateOptions options;
            options.ChunkBytes = Chunk;
            options.Threads = threads;
            options.MaxInFlight = 2;
            const TDeflateResult r = ParallelDeflate(in, out, options);
            EXPECT_EQ(r.InBytes, input.size());
            EXPECT_EQ(r.OutBytes, stream.size());
            EXPECT_EQ(r.Crc, quint32(crc32_z(0L, reinterpret_cast<const Bytef*>(input.constData()),
                                             size_t(input.size()))));
            EXPECT_TRUE(inflateRaw(stream, input.size()) == input) << "threads " << threads;
        }
    }
}

// The dictionary carries matches across the cuts: the chunked stream stays within 1 % of one
// deflate stream of the same input.
TEST(ParallelDeflate, PrimedChunksCompressAboutAsWellAsOneStream)
{
    QByteArray input = records(40 * Chunk), stream;
    QBuffer in(&input), out(&stream);
    in.open(QIODevice::ReadOnly);
    out.open(QIODevice::WriteOnly);
    TDeflateOptions options;
    options.ChunkBytes = Chunk;
    options.Threads = 2;
    ParallelDeflate(in, out, options);
    uLongf single = compressBound(uLong(input.size()));
    QByteArray whole(qsizetype(single), Qt::Uninitialized);
    ASSERT_EQ(compress2(reinterpret_cast<Bytef*>(whole.data()), &single,
                        reinterpret_cast<const Bytef*>(input.constData()), uLong(input.size()), 9),
              Z_OK);
    EXPECT_LE(double(stream.size()), double(single) * 1.01);
}

TEST(ParallelDeflate, AFailingOutputIsReported)
{
    QByteArray input = records(4 * Chunk);
    QBuffer in(&input), out; // never opened: every write fails
    in.open(QIODevice::ReadOnly);
    TDeflateOptions options;
    options.ChunkBytes = Chunk;
    EXPECT_THROW(ParallelDeflate(in, out, options), Error);
}

} // namespace
} // namespace zeltor::zip
