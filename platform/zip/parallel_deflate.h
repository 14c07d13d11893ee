// Deflate at the strongest level on several threads, for large archive entries: the input is cut
// into chunks, each chunk is deflated on a worker primed with the last 32 KiB of the chunk before
// it (so matches reach back across the cut as in a single stream), every chunk but the last ends
// with a sync flush (an empty stored block that byte-aligns it) and the last with the final
// block, so the pieces written one after another form ONE raw deflate stream (RFC 1951) that any
// inflater reads. The CRC-32 of the whole input is combined from the chunks' CRCs.
//
// Memory is bounded by the chunks in flight (MaxInFlight of them, each input plus its deflated
// output), not by the input's size. Output is written in input order, on the calling thread.
// Threads: Run is synchronous and may be called from any thread; it starts and ends its own
// workers.
#pragma once

#include <QIODevice>
#include <QtGlobal>

namespace zeltor::zip {

struct TDeflateOptions
{
    qint64 ChunkBytes = 1 << 20; // input bytes per chunk (at least 64 KiB)
    int Threads = 0;             // workers; 0 = one per core
    int MaxInFlight = 0;         // chunks read but not yet written; 0 = twice the workers
    int Level = 9;
};

struct TDeflateResult
{
    quint32 Crc = 0;     // CRC-32 (zlib's, as zip stores it) of the input
    qint64 InBytes = 0;  // uncompressed size
    qint64 OutBytes = 0; // size of the raw deflate stream written
};

// Reads `in` to its end and writes the raw deflate stream to `out`. Throws zeltor::Error when
// reading, writing or deflating fails (what was written by then is not a valid stream).
TDeflateResult ParallelDeflate(QIODevice& in, QIODevice& out, const TDeflateOptions& options);

} // namespace zeltor::zip
