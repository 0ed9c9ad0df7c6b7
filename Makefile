# Repository commands: run, test, build, bench. Each one installs what is missing first, and
# rebuilds only what changed.
SHELL := /bin/bash
BUILD ?= build
JOBS ?= $(shell nproc)
BUILD_TYPE ?= RelWithDebInfo
# setup.sh puts Node.js here when the machine's is too old.
export PATH := $(CURDIR)/.tools/node/bin:$(PATH)

# The page and the service rebuild only when one of their sources changed.
UI_SOURCES := $(shell find ui -path ui/node_modules -prune -o -path ui/dist -prune -o -type f ! -name '*.test.ts' -print)
SERVICE_SOURCES := $(shell find service/src service/bin service/package.json service/tsconfig.json -type f 2>/dev/null)
# What `make run` needs; the test suites and the bench's bare window are left to `make build`.
RUN_TARGETS := kestrel-launcher kestrel kestrel_build_info

.PHONY: all setup build build-ui build-service build-host configure-host run test test-host test-ui test-service test-e2e test-e2e-nakama test-nakama nakama-up nakama-down bench lint package clean

all: build

setup:
	@scripts/setup.sh

build: setup
	@$(MAKE) --no-print-directory build-ui build-service
	@$(MAKE) --no-print-directory build-host

build-ui: ui/dist/index.html

ui/dist/index.html: $(UI_SOURCES)
	cd ui && npm run --silent build
	@touch $@

build-service: service/dist/src/main.js

service/dist/src/main.js: $(SERVICE_SOURCES)
	cd service && npm run --silent build
	@touch $@

# Configuring again picks up the page's new file names; it rebuilds nothing by itself.
configure-host:
	@cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=$(BUILD_TYPE) -DCMAKE_EXPORT_COMPILE_COMMANDS=ON >/dev/null

build-host: configure-host
	cmake --build $(BUILD) -j $(JOBS)

run: setup
	@$(MAKE) --no-print-directory build-ui build-service
	@$(MAKE) --no-print-directory configure-host
	cmake --build $(BUILD) -j $(JOBS) --target $(RUN_TARGETS)
	scripts/run.sh

test: build
	@$(MAKE) --no-print-directory test-host test-ui test-service test-nakama test-e2e test-e2e-nakama

test-host:
	cd $(BUILD) && ctest --output-on-failure -j $(JOBS)

test-ui:
	cd ui && npm run --silent lint && npm test --silent

test-service:
	@if [ -f service/package.json ]; then cd service && npm test --silent; fi

# The game service as operators deploy it: PostgreSQL, Nakama with the module, nginx on NAKAMA_PORT.
nakama-up: setup build-service
	@scripts/nakama.sh up

nakama-down:
	@scripts/nakama.sh down

# The service's suite against a fresh Nakama stack of its own (port 7460, data in build/nakama-test).
test-nakama: setup build-service
	scripts/test-nakama.sh

test-e2e:
	cd e2e && npm test --silent

# The launcher's room game, ranked pair and play screen against a Nakama stack per file (e2e/README.md).
test-e2e-nakama: setup build-service
	cd e2e && KEST_E2E_TARGET=nakama npx vitest run

# A Debian package of this build (dev builds carry the engine double): build/kestrel_*.deb.
package: build
	cd $(BUILD) && cpack -G DEB

bench: build
	bench/run.sh

lint: setup
	cd ui && npm run --silent lint
	@if [ -f service/package.json ]; then cd service && npm run --silent lint; fi
	scripts/check-format.sh

clean:
	rm -rf $(BUILD) ui/dist service/dist

# Fuzzes each parser that takes outside bytes for FUZZ_SECONDS (default 60) with clang's libFuzzer.
.PHONY: fuzz
fuzz: setup
	host/fuzz/run.sh
