/*
 * Both accessors return the same static object and take no lock.
 */
#include "loaded_image.h"

namespace {
loaded_image the_image;
}

const loaded_image& runtime_loaded_image() { return the_image; }
loaded_image& runtime_loaded_image_mut() { return the_image; }
