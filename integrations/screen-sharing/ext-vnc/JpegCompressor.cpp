#include "integrations/screen-sharing/ext-vnc/JpegCompressor.h"

#include "logging/Log.h"

namespace ss {

namespace {

constexpr const char* kJpegLogSource = "integrations/screen-sharing/ext-vnc/vnc-jpeg";
constexpr std::size_t kBufferStep = 65536;

void logLibraryMessage(j_common_ptr info) {
    char text[JMSG_LENGTH_MAX > 200 ? JMSG_LENGTH_MAX : 200] = {};
    info->err->format_message(info, text);
    text[199] = 0;
    ::kvl::logFormatted(::kvl::severityLevel::info, kJpegLogSource, __LINE__, "jpeg: {}", text);
}

}  // namespace

void JpegCompressor::outputMessage(j_common_ptr info) {
    logLibraryMessage(info);
}

void JpegCompressor::errorExit(j_common_ptr info) {
    auto* manager = reinterpret_cast<ErrorManager*>(info->err);
    logLibraryMessage(info);
    jpeg_abort(info);
    manager->owner->error_ = true;
    std::longjmp(manager->jump, 1);
}

void JpegCompressor::initDestination(j_compress_ptr info) {
    JpegCompressor* self = reinterpret_cast<Destination*>(info->dest)->owner;
    if (self->buffer_.size() < kBufferStep)
        self->buffer_.resize(kBufferStep);
    self->length_ = 0;
    info->dest->next_output_byte = self->buffer_.data();
    info->dest->free_in_buffer = self->buffer_.size();
}

boolean JpegCompressor::emptyOutputBuffer(j_compress_ptr info) {
    JpegCompressor* self = reinterpret_cast<Destination*>(info->dest)->owner;
    const std::size_t old = self->buffer_.size();
    self->buffer_.resize(old + kBufferStep);
    info->dest->next_output_byte = self->buffer_.data() + old;
    info->dest->free_in_buffer = kBufferStep;
    return TRUE;
}

void JpegCompressor::termDestination(j_compress_ptr info) {
    JpegCompressor* self = reinterpret_cast<Destination*>(info->dest)->owner;
    self->length_ = self->buffer_.size() - info->dest->free_in_buffer;
}

JpegCompressor::JpegCompressor() {
    info_.err = jpeg_std_error(&error_manager_.manager);
    error_manager_.manager.error_exit = &JpegCompressor::errorExit;
    error_manager_.manager.output_message = &JpegCompressor::outputMessage;
    error_manager_.owner = this;
    destination_.owner = this;
    destination_.manager.init_destination = &JpegCompressor::initDestination;
    destination_.manager.empty_output_buffer = &JpegCompressor::emptyOutputBuffer;
    destination_.manager.term_destination = &JpegCompressor::termDestination;
    if (setjmp(error_manager_.jump) != 0)
        return;
    jpeg_create_compress(&info_);
    created_ = true;
    info_.dest = &destination_.manager;
    info_.input_components = 3;
    info_.in_color_space = JCS_RGB;
    jpeg_set_defaults(&info_);
    info_.dct_method = JDCT_IFAST;
}

JpegCompressor::~JpegCompressor() {
    if (created_)
        jpeg_destroy_compress(&info_);
}

bool JpegCompressor::compress(const std::uint8_t* rgb, int width, int height, int quality) {
    if (error_ || !created_)
        return false;
    // Nothing with a destructor lives in this frame: a library error comes back here by longjmp.
    if (setjmp(error_manager_.jump) != 0)
        return false;
    info_.image_width = static_cast<JDIMENSION>(width);
    info_.image_height = static_cast<JDIMENSION>(height);
    jpeg_set_quality(&info_, quality, TRUE);
    jpeg_start_compress(&info_, TRUE);
    const std::size_t stride = static_cast<std::size_t>(width) * 3;
    for (int row = 0; row < height; ++row) {
        JSAMPROW line = const_cast<JSAMPROW>(rgb + static_cast<std::size_t>(row) * stride);
        jpeg_write_scanlines(&info_, &line, 1);
    }
    jpeg_finish_compress(&info_);
    return !error_;
}

}  // namespace ss
