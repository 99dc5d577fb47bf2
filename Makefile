# Entry points for people and CI. Every target installs what is missing first.
BUILD_DIR ?= build
BUILD_TYPE ?= RelWithDebInfo
PORT ?= 8080
RUN_DIR ?= $(CURDIR)/run
JOBS ?= $(shell nproc)
DB ?= embedded
PREFIX ?= /usr/local
DESTDIR ?=
WERROR ?= ON
# Builds of several checkouts on one machine take turns; two compilers at once on a small
# machine only slow each other down.
BUILD_LOCK ?= /tmp/kelvoserver-build.lock

# Runs a command holding the build lock, and says so when it has to wait for another build.
LOCKED = ./scripts/with-build-lock.sh $(BUILD_LOCK)
CONFIGURE = cmake -S . -B $(BUILD_DIR) -DCMAKE_BUILD_TYPE=$(BUILD_TYPE) -DKELVO_WERROR=$(WERROR) >/dev/null
# What `make run` needs: the module (with the SDK library it links), kelvo-setup and the
# documentation viewer; no tests, benchmarks or preview client.
RUN_TARGETS = mod_kelvoserver kelvo-setup swagger_ui

.PHONY: all setup setup-run configure build build-run test run bench clean install install-sdk

all: build

setup:
	@BUILD_DIR=$(abspath $(BUILD_DIR)) ./scripts/setup.sh

# Only the packages that building and running the server need.
setup-run:
	@BUILD_DIR=$(abspath $(BUILD_DIR)) DB=$(DB) ./scripts/setup.sh run

configure: setup
	@$(CONFIGURE)

build: configure
	@$(LOCKED) cmake --build $(BUILD_DIR) -j$(JOBS)

build-run: setup-run
	@$(CONFIGURE)
	@$(LOCKED) cmake --build $(BUILD_DIR) -j$(JOBS) --target $(RUN_TARGETS)

test: build
	@cd $(BUILD_DIR) && ctest --output-on-failure -j2 --timeout 600

run: build-run
	@PORT=$(PORT) RUN_DIR=$(RUN_DIR) DB=$(DB) BUILD_DIR=$(abspath $(BUILD_DIR)) exec setpriv --pdeathsig TERM ./scripts/run.sh

bench: build
	@BUILD_DIR=$(abspath $(BUILD_DIR)) ./bench/run.sh

install: build
	@BUILD_DIR=$(abspath $(BUILD_DIR)) PREFIX=$(PREFIX) DESTDIR=$(DESTDIR) ./scripts/install.sh all

# The SDK alone (headers, library, CMake package), under PREFIX only.
install-sdk: setup-run
	@$(CONFIGURE)
	@$(LOCKED) cmake --build $(BUILD_DIR) -j$(JOBS) --target kelvoserverapi
	@BUILD_DIR=$(abspath $(BUILD_DIR)) PREFIX=$(PREFIX) DESTDIR=$(DESTDIR) ./scripts/install.sh sdk

clean:
	rm -rf $(BUILD_DIR)
