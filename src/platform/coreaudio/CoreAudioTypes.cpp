/*
 * Lays out a buffer list in raw bytes.
 */
#include "platform/coreaudio/CoreAudioTypes.h"

#include <new>

AudioBufferListStorage::AudioBufferListStorage(uint32_t buffers)
    : bytes_(std::make_unique<std::byte[]>(AudioBufferList::byteSize(buffers))),
      list_(new (bytes_.get()) AudioBufferList{buffers, {}}) {
    // The list's own initializer already made buffer 0.
    for (uint32_t i = 1; i < buffers; ++i) new (&list_->buffer(i)) AudioBuffer{};
}
