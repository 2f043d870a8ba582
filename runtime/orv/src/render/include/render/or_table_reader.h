// A font table reader over the data reader that keeps the first failure: once a read failed
// every later one gives 0 and the failure stands, so a table is judged by all its reads.
#pragma once

#include <climits>
#include <cstdint>

#include "base/sl_data.h"
#include "render/or_font.h"

namespace OrvRender {

using OrvBase::TError;

class TTableReader {
public:
    TTableReader(OrvBase::TDataReader& reader, TError& result) : r_(reader), result_(result) {}
    bool ok() const { return result_.code() == 0; }
    void fail(std::uint32_t code) {
        if (ok()) result_.set(code);
    }
    void seek(std::int64_t position) {
        if (!ok()) return;
        if (position < 0 || position > INT_MAX) return fail(OrvBase::kErrRange);
        TError e;
        if (r_.seek(e, static_cast<std::int32_t>(position)).code()) fail(e.code());
    }
    void skip(std::int64_t n) { seek(std::int64_t{r_.position()} + n); }
    std::uint32_t u8() { return get(&OrvBase::TDataReader::readU8); }
    std::uint32_t u16() { return get(&OrvBase::TDataReader::readU16); }
    std::uint32_t u32() { return get(&OrvBase::TDataReader::readU32); }
    std::int32_t s8() { return static_cast<std::int8_t>(u8()); }
    std::int32_t s16() { return static_cast<std::int16_t>(u16()); }
    void read(std::int32_t n, void* buffer) {
        if (!ok()) return;
        TError e;
        if (r_.read(e, n, buffer).code()) fail(e.code());
    }
    // Bytes left after the position.
    std::int64_t left() const { return std::int64_t{r_.size()} - r_.position(); }

private:
    template <class T>
    std::uint32_t get(T (OrvBase::TDataReader::*f)(TError&)) {
        if (!ok()) return 0;
        TError e;
        const std::uint32_t v = (r_.*f)(e);
        if (e.code()) fail(e.code());
        return ok() ? v : 0;
    }
    OrvBase::TDataReader& r_;
    TError& result_;
};

// The name table of the system's formats (a record count of at least 1, the first record's text,
// cut to 32 units) as the face's family; 0x52450006 for an empty table.
TError ReadFaceName(TError& result, OrvBase::TDataReader& reader, std::int32_t table, TFontSpec& spec);

// A font resource holding the one face that the loader makes of the data; the resource is
// deleted (and null returned) when the loader fails.
using TOneFaceLoader = CTypeface* (*)(TError& result, CRenderingEngine& engine, const OrvBase::TDataReader& reader);
CFontResource* CreateOneFaceResource(TError& result, CRenderingEngine& engine, OrvBase::MData* data,
                                     CFontResource* resource, TOneFaceLoader load);

// A directory of {2-byte id, 4-byte offset} entries at the reader's position: ids below count
// are kept (a later one wins); 0x52450006 when the entries do not fit in the data or one of the
// first `required` tables is absent.
void ReadDirectory(TTableReader& in, std::int32_t* offsets, int count, int required);

}  // namespace OrvRender
