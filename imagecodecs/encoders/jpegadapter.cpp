/*
 * Wraps libjpeg for tests: compressing RGB pixels into an in-memory JPEG, reading a JPEG's
 * quantised coefficient blocks and tables into a QdiPicture, decoding a JPEG to RGB, and
 * re-encoding a JPEG's coefficients without decoding them. Every entry point builds an
 * ErrorManager whose error_exit longjmps back to a setjmp in that same function. There the libjpeg
 * objects are destroyed and an empty result is returned. Output that libjpeg fills after setjmp
 * lives on the heap behind a unique_ptr, and libjpeg's warnings are silenced.
 */
#include "encoders/jpegadapter.h"

#include <csetjmp>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include <jpeglib.h>

#include "imagecodecs/qdi.h"

namespace qovenc {

namespace {

// libjpeg reports errors through longjmp; only plain C frames lie between.
struct ErrorManager {
    jpeg_error_mgr base;
    std::jmp_buf jump;
};

// info->err points at base, the first member of ErrorManager, so the cast recovers the whole
// struct and its jump buffer; libjpeg needs error_exit not to return, and the longjmp guarantees
// that.
void onError(j_common_ptr info) { std::longjmp(reinterpret_cast<ErrorManager*>(info->err)->jump, 1); }
// Installed as emit_message, so libjpeg's warnings and trace messages are dropped rather than
// printed.
void quiet(j_common_ptr, int) {}

// Where jpeg_mem_dest writes: kept off the stack, since libjpeg changes it after setjmp.
struct MemoryDestination {
    // A null data pointer with size 0 makes jpeg_mem_dest allocate its own buffer with malloc,
    // which the destructor then frees.
    unsigned char* data = nullptr;
    unsigned long size = 0;
    ~MemoryDestination() { std::free(data); }
    Bytes bytes() const { return Bytes(data, data + size); }
};

void setErrors(ErrorManager* errors) {
    jpeg_std_error(&errors->base);
    errors->base.error_exit = onError;
    errors->base.emit_message = quiet;
}

// Only component 0 gets larger factors: 422 gives 2x1, 420 gives 2x2, 440 gives 1x2, and 444 or
// grey gives 1x1. For grey the colour space has already been reduced to one component, so the loop
// below does not run.
void setFactors(jpeg_compress_struct* c, QdiSampling sampling) {
    int h = 1, v = 1;
    if (sampling == QdiSampling::S422 || sampling == QdiSampling::S420) h = 2;
    if (sampling == QdiSampling::S420 || sampling == QdiSampling::S440) v = 2;
    c->comp_info[0].h_samp_factor = h;
    c->comp_info[0].v_samp_factor = v;
    for (int i = 1; i < c->num_components; ++i) c->comp_info[i].h_samp_factor = c->comp_info[i].v_samp_factor = 1;
}

}  // namespace

std::optional<QdiSampling> parseQdiSampling(const std::string& text) {
    if (text == "444") return QdiSampling::S444;
    if (text == "422") return QdiSampling::S422;
    if (text == "420") return QdiSampling::S420;
    if (text == "440") return QdiSampling::S440;
    if (text == "grey") return QdiSampling::Grey;
    return std::nullopt;
}

// rgb must hold w * h * 3 bytes; each row is read from next_scanline * w * 3.
Bytes jpegFromRgb(const Bytes& rgb, unsigned w, unsigned h, int quality, QdiSampling sampling) {
    jpeg_compress_struct c;
    ErrorManager errors;
    std::unique_ptr<MemoryDestination> out(new MemoryDestination);
    // err must be set before jpeg_create_compress, which already reports errors through it.
    c.err = &errors.base;
    setErrors(&errors);
    // On a libjpeg error this returns an empty buffer; the unique_ptr still frees whatever
    // jpeg_mem_dest had allocated.
    if (setjmp(errors.jump)) {
        jpeg_destroy_compress(&c);
        return {};
    }
    jpeg_create_compress(&c);
    jpeg_mem_dest(&c, &out->data, &out->size);
    c.image_width = w;
    c.image_height = h;
    c.input_components = 3;
    c.in_color_space = JCS_RGB;
    // jpeg_set_defaults depends on in_color_space, so it follows those fields. The colour space,
    // sampling factors and quality after it override its defaults.
    jpeg_set_defaults(&c);
    if (sampling == QdiSampling::Grey) jpeg_set_colorspace(&c, JCS_GRAYSCALE);
    setFactors(&c, sampling);
    // TRUE (force_baseline) keeps every quantisation value within 1..255, so the tables fit in
    // bytes.
    jpeg_set_quality(&c, quality, TRUE);
    c.dct_method = JDCT_ISLOW;
    jpeg_start_compress(&c, TRUE);
    while (c.next_scanline < h) {
        JSAMPROW row = const_cast<JSAMPROW>(rgb.data() + std::size_t{c.next_scanline} * w * 3);
        jpeg_write_scanlines(&c, &row, 1);
    }
    jpeg_finish_compress(&c);
    jpeg_destroy_compress(&c);
    return out->bytes();
}

// jpeg_read_coefficients returns the quantised DCT blocks with no inverse transform, so the QDI
// planes carry exactly the JPEG's coefficients.
std::optional<QdiPicture> qdiFromJpeg(const Bytes& jpeg, std::string* error) {
    jpeg_decompress_struct d;
    ErrorManager errors;
    // Declared before setjmp and reached through a pointer, so a longjmp skips no destructor
    // and leaves nothing indeterminate.
    std::unique_ptr<QdiPicture> result(new QdiPicture);
    QdiPicture& picture = *result;
    d.err = &errors.base;
    setErrors(&errors);
    if (setjmp(errors.jump)) {
        if (error) *error = "not a JPEG that libjpeg reads";
        jpeg_destroy_decompress(&d);
        return std::nullopt;
    }
    jpeg_create_decompress(&d);
    jpeg_mem_src(&d, jpeg.data(), static_cast<unsigned long>(jpeg.size()));
    jpeg_read_header(&d, TRUE);
    jvirt_barray_ptr* arrays = jpeg_read_coefficients(&d);
    picture.width = d.image_width;
    picture.height = d.image_height;
    // The JPEG is only accepted with 1 or 3 components and sides no larger than qov::kQdiMaxSide.
    // Once ok is false, the loops below stop and nothing is returned.
    bool ok = (d.num_components == 1 || d.num_components == 3) && d.image_width <= qov::kQdiMaxSide &&
              d.image_height <= qov::kQdiMaxSide;
    for (int c = 0; ok && c < d.num_components; ++c) {
        const jpeg_component_info& info = d.comp_info[c];
        QdiPlane plane;
        plane.h = static_cast<unsigned>(info.h_samp_factor);
        plane.v = static_cast<unsigned>(info.v_samp_factor);
        std::array<std::uint8_t, 64> table{};
        for (int i = 0; i < 64; ++i) {
            // libjpeg allows 16-bit table entries; any entry above 255 clears ok, so the truncated
            // byte stored beside it is never used.
            const unsigned q = info.quant_table->quantval[i];
            ok = ok && q <= 255;
            table[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(q);
        }
        // Component 0 is compared with the default luminance table and the others with the default
        // chrominance table. A matching table leaves plane.table empty, so no quantisation chunk
        // is written for it.
        const std::uint8_t* standard = c == 0 ? qov::kQdiDefaultLuminance : qov::kQdiDefaultChrominance;
        if (std::memcmp(table.data(), standard, 64) != 0) plane.table = table;
        picture.planes.push_back(std::move(plane));
    }
    // This only holds when the loop above ran for every component.
    ok = ok && picture.planes.size() == static_cast<std::size_t>(d.num_components);
    for (int c = 0; ok && c < d.num_components; ++c) {
        unsigned cols, rows;
        qdiPlaneBlockCounts(picture, c, &cols, &rows);
        jpeg_component_info& info = d.comp_info[c];
        // The block counts from the QDI rule must equal libjpeg's width_in_blocks and
        // height_in_blocks for this component; any mismatch rejects the picture.
        ok = cols == info.width_in_blocks && rows == info.height_in_blocks;
        std::vector<std::int16_t>& out = picture.planes[static_cast<std::size_t>(c)].coefficients;
        out.resize(std::size_t{cols} * rows * 64);
        for (unsigned y = 0; ok && y < rows; ++y) {
            // This fetches one block row y of component c. row[0][x] is block x, whose 64
            // coefficients are copied in libjpeg's natural order into raster-ordered blocks.
            JBLOCKARRAY row = (*d.mem->access_virt_barray)(reinterpret_cast<j_common_ptr>(&d), arrays[c], y, 1, FALSE);
            for (unsigned x = 0; x < cols; ++x)
                std::memcpy(&out[(std::size_t{y} * cols + x) * 64], row[0][x], 64 * sizeof(std::int16_t));
        }
    }
    // Both objects are finished and destroyed before the ok check, so the rejection path releases
    // libjpeg just as the success path does.
    jpeg_finish_decompress(&d);
    jpeg_destroy_decompress(&d);
    if (!ok) {
        if (error) *error = "a JPEG QDI cannot hold (components, size, sampling or 16-bit tables)";
        return std::nullopt;
    }
    return std::move(picture);
}

// w and h may be null. The output size is known only after jpeg_start_decompress, so the buffer is
// sized there, three bytes per pixel.
Bytes rgbFromJpeg(const Bytes& jpeg, unsigned* w, unsigned* h) {
    jpeg_decompress_struct d;
    ErrorManager errors;
    d.err = &errors.base;
    setErrors(&errors);
    if (setjmp(errors.jump)) {
        jpeg_destroy_decompress(&d);
        return {};
    }
    jpeg_create_decompress(&d);
    jpeg_mem_src(&d, jpeg.data(), static_cast<unsigned long>(jpeg.size()));
    jpeg_read_header(&d, TRUE);
    // Asking for RGB output makes a grey JPEG come out with R = G = B, and turning off fancy
    // upsampling replicates chroma samples instead of interpolating them.
    d.out_color_space = JCS_RGB;
    d.dct_method = JDCT_ISLOW;
    d.do_fancy_upsampling = FALSE;
    jpeg_start_decompress(&d);
    Bytes out(std::size_t{d.output_width} * d.output_height * 3);
    while (d.output_scanline < d.output_height) {
        JSAMPROW row = out.data() + std::size_t{d.output_scanline} * d.output_width * 3;
        jpeg_read_scanlines(&d, &row, 1);
    }
    if (w) *w = d.output_width;
    if (h) *h = d.output_height;
    jpeg_finish_decompress(&d);
    jpeg_destroy_decompress(&d);
    return out;
}

// One error manager serves both objects. setjmp follows both create calls, so the error path
// destroys two initialised objects.
Bytes rewriteJpeg(const Bytes& jpeg, bool arithmetic) {
    jpeg_decompress_struct d;
    jpeg_compress_struct c;
    ErrorManager errors;
    std::unique_ptr<MemoryDestination> out(new MemoryDestination);
    d.err = c.err = &errors.base;
    setErrors(&errors);
    jpeg_create_decompress(&d);
    jpeg_create_compress(&c);
    if (setjmp(errors.jump)) {
        jpeg_destroy_compress(&c);
        jpeg_destroy_decompress(&d);
        return {};
    }
    jpeg_mem_src(&d, jpeg.data(), static_cast<unsigned long>(jpeg.size()));
    jpeg_read_header(&d, TRUE);
    jvirt_barray_ptr* arrays = jpeg_read_coefficients(&d);
    jpeg_mem_dest(&c, &out->data, &out->size);
    // This copies the dimensions, sampling factors and quantisation tables, which the coefficient
    // arrays from d need in order to stay valid in c.
    jpeg_copy_critical_parameters(&d, &c);
    c.arith_code = arithmetic ? TRUE : FALSE;
    // Huffman-table optimisation only applies when arithmetic coding is off.
    c.optimize_coding = arithmetic ? FALSE : TRUE;
    jpeg_write_coefficients(&c, arrays);
    // The compressor reads d's virtual coefficient arrays until jpeg_finish_compress, so d is
    // finished only after it.
    jpeg_finish_compress(&c);
    jpeg_finish_decompress(&d);
    jpeg_destroy_compress(&c);
    jpeg_destroy_decompress(&d);
    return out->bytes();
}

}  // namespace qovenc
