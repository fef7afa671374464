// The buffer of the point arrays. Each exported view holds its own share of
// the point block, so release() can empty the array at once while views that
// numpy or a memoryview still hold keep reading and writing valid memory.
#pragma once

#include <Python.h>
#include <pybind11/pybind11.h>

#include <memory>
#include <new>
#include <stdexcept>

#include "frames/frame.h"

namespace KalvixPython {

template <typename PointT>
struct ArrayView {
    std::shared_ptr<PointT[]> block;
    Py_ssize_t shape[3];
    Py_ssize_t strides[3];
};

template <typename PointT>
int GetArrayBuffer(PyObject* obj, Py_buffer* view, int flags) {
    namespace py = pybind11;
    if (view == nullptr) {
        PyErr_SetString(PyExc_BufferError, "buffer request without a view");
        return -1;
    }
    view->obj = nullptr;
    try {
        const Frame<PointT>& frame = py::handle(obj).cast<ReleasableFrame<PointT>&>().value();
        auto state = std::make_unique<ArrayView<PointT>>();
        state->block = frame.data;
        constexpr auto fields = static_cast<Py_ssize_t>(kFieldCount<PointT>);
        constexpr auto item = static_cast<Py_ssize_t>(sizeof(double));
        state->shape[0] = frame.height;
        state->shape[1] = frame.width;
        state->shape[2] = fields;
        state->strides[0] = static_cast<Py_ssize_t>(frame.width) * fields * item;
        state->strides[1] = fields * item;
        state->strides[2] = item;

        // The block is C-contiguous; it is Fortran-contiguous too when at
        // most one dimension exceeds 1 (one point, or none).
        if ((flags & PyBUF_F_CONTIGUOUS) == PyBUF_F_CONTIGUOUS && uint64_t{frame.height} * frame.width > 1) {
            PyErr_SetString(PyExc_BufferError, "point array is not Fortran contiguous");
            return -1;
        }
        view->buf = frame.data.get();
        view->itemsize = item;
        view->len = state->shape[0] * state->shape[1] * fields * item;
        view->readonly = 0;
        view->format = (flags & PyBUF_FORMAT) == PyBUF_FORMAT ? const_cast<char*>("d") : nullptr;
        // Shape for ND, strides only when asked for; without ND, one
        // dimension of bytes with neither.
        if ((flags & PyBUF_ND) == PyBUF_ND) {
            view->ndim = 3;
            view->shape = state->shape;
            view->strides = (flags & PyBUF_STRIDES) == PyBUF_STRIDES ? state->strides : nullptr;
        } else {
            view->ndim = 1;
            view->shape = nullptr;
            view->strides = nullptr;
        }
        view->suboffsets = nullptr;
        view->internal = state.release();
        Py_INCREF(obj);
        view->obj = obj;
        return 0;
    } catch (const std::bad_alloc&) {
        PyErr_NoMemory();
    } catch (const py::error_already_set& error) {
        py::error_already_set(error).restore();
    } catch (const py::cast_error& error) {
        PyErr_SetString(PyExc_TypeError, error.what());
    } catch (const std::exception& error) {
        PyErr_SetString(PyExc_RuntimeError, error.what());
    }
    return -1;
}

template <typename PointT>
void ReleaseArrayBuffer(PyObject* /*obj*/, Py_buffer* view) {
    // Drops the view's share; the block goes with the last one.
    std::unique_ptr<ArrayView<PointT>> state(static_cast<ArrayView<PointT>*>(view->internal));
    view->internal = nullptr;
}

// Replaces the binding layer's buffer entry points of an array class.
template <typename PointT, typename Class>
void InstallArrayBuffer(Class& cls) {
    auto* type = reinterpret_cast<PyHeapTypeObject*>(cls.ptr());
    type->as_buffer.bf_getbuffer = &GetArrayBuffer<PointT>;
    type->as_buffer.bf_releasebuffer = &ReleaseArrayBuffer<PointT>;
}

}  // namespace KalvixPython
