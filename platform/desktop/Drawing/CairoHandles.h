/*
 * Binds the drawing types' private Impl structs to Cairo handles. Each surface and context is held
 * by a unique_ptr whose deleter destroys it, so an Impl frees its Cairo object when it goes and
 * cannot be copied.
 */
#pragma once

// Private to the drawing layer: the Cairo handles behind its types.
#include <memory>

#include <cairo.h>

#include "platform/desktop/Drawing/DrawingContext.h"
#include "platform/desktop/Drawing/ImageSurface.h"

namespace platform::drawing {

struct CairoSurfaceDeleter {
    void operator()(cairo_surface_t* surface) const { cairo_surface_destroy(surface); }
};
using CairoSurface = std::unique_ptr<cairo_surface_t, CairoSurfaceDeleter>;

struct CairoContextDeleter {
    void operator()(cairo_t* cr) const { cairo_destroy(cr); }
};
using CairoContext = std::unique_ptr<cairo_t, CairoContextDeleter>;

struct ImageSurface::Impl {
    CairoSurface surface;
};

struct DrawingContext::Impl {
    CairoContext cr;
};

}  // namespace platform::drawing
