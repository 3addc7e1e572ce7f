# Front door: `make demo` runs the programs in the simulated machine, `make check` runs
# every test (natively with sanitizers and on PowerPC under QEMU).
.PHONY: all build demo check fuzz bench package clean

all: build

build:
	scripts/install-deps
	cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo
	cmake --build build -j$$(nproc)

demo:
	scripts/demo

check:
	scripts/check

fuzz:
	scripts/install-deps
	scripts/fuzz $(FUZZ_SECONDS)

bench:
	scripts/install-deps
	scripts/bench

package: build
	cmake --build build --target package

clean:
	rm -rf build build-check
