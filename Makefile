# Front door: `make demo` runs the programs in the simulated machine, `make check` runs
# every test (natively with sanitizers and on PowerPC under QEMU). Each target first
# installs the Debian packages its purpose needs and lacks (scripts/install-deps).
.PHONY: all build demo check fuzz bench package clean

all: build

# The programs and every test, in build/.
build:
	scripts/install-deps build
	cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVEL_TESTS=ON
	cmake --build build -j$$(nproc)

demo:
	@scripts/demo

check:
	@scripts/check

fuzz:
	scripts/install-deps fuzz
	scripts/fuzz $(FUZZ_SECONDS)

bench:
	scripts/install-deps bench
	scripts/bench

package: build
	scripts/install-deps package
	cmake --build build --target package

clean:
	rm -rf build build-check
