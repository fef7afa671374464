"""Frame objects' memory, exercised under valgrind by the test command.

Every read goes through CPython's own element access or numpy, which
AddressSanitizer does not see; valgrind does. Any invalid read or write here
makes valgrind fail the run.
"""
import gc
import time

import numpy as np

import _kalvix


def clouds(path, count):
    dev = _kalvix.LidarDevice()
    dev.create(path, "", 0, 0, 0)
    dev.set_play_rate(0)
    dev.start()
    out = []
    while len(out) < count and not dev.eof():
        cloud = dev.capture()
        if cloud.is_empty():
            time.sleep(0.001)  # valgrind runs one thread at a time: let the player in
        else:
            out.append(cloud)
    return out


def main(path):
    taken = clouds(path, 4)
    assert len(taken) == 4
    for cls in (_kalvix.Array2DPointXYZ, _kalvix.Array2DPointXYZI, _kalvix.Array2DPointXYZID,
                _kalvix.Array2DPointXYZALL):
        arr = cls(taken[0])
        view = memoryview(arr)
        numbers = np.asarray(arr)
        first = numbers[0, 0, 0]
        arr.release()
        # Element reads and writes through views that outlived the release.
        total = 0.0
        for i in range(view.shape[1]):
            total += view[0, i, 0]
        view[0, 0, 0] = first + 1.0
        assert numbers[0, 0, 0] == first + 1.0
        assert float(numbers.sum()) == float(numbers.sum())
        del arr
        gc.collect()
        assert view[0, view.shape[1] - 1, view.shape[2] - 1] == numbers[0, -1, -1]
        view.release()
        del numbers
    # Clouds released and then dropped, and dropped without a release.
    taken[1].release()
    taken[1].release()
    del taken[1]
    del taken[0]
    gc.collect()
    assert all(not c.is_empty() for c in taken)
    print("lifetime checks passed")


if __name__ == "__main__":
    import sys

    main(sys.argv[1])
