// The built add-on, loaded as the desktop shell loads it, against windows'
// views made by the test-only probe over the same stand-in toolkit.
import assert from 'node:assert/strict';
import { createRequire } from 'node:module';
import path from 'node:path';
import { test } from 'node:test';

const require = createRequire(import.meta.url);

function load(variable, file) {
  const dir = process.env[variable];
  assert.ok(dir, `${variable} must name the folder that holds ${file}`);
  return require(path.resolve(dir, file));
}

const fx = load('TIRSANO_WINDOW_EFFECTS_DIR', 'tirsano_window_effects.node');
const probe = load('TIRSANO_APPKIT_PROBE_DIR', 'tirsano_appkit_probe.node');

const BACKDROP_ID = 'tirsano-window-backdrop';
const FRAME = { x: 40, y: 30, width: 800, height: 600 };
const BOUNDS = { x: 0, y: 0, width: 800, height: 600 };
const BEFORE_GLASS = [15, 6, 1];
const GLASS = [26, 0, 0];

// A window's view with one content subview, released at the end.
function withWindow(body) {
  const handle = probe.createWindowView(FRAME);
  probe.addSubview(handle, 'content');
  try {
    return body(handle);
  } finally {
    probe.releaseWindowView(handle);
  }
}

const subviews = (handle) => probe.describeView(handle).subviews;
const backdropsOf = (handle) => subviews(handle).filter((v) => v.identifier === BACKDROP_ID);

test('exports applyBackdrop, removeBackdrop and backdropKind and nothing else', () => {
  assert.deepEqual(Object.getOwnPropertyNames(fx), ['applyBackdrop', 'removeBackdrop', 'backdropKind']);
  for (const name of Object.getOwnPropertyNames(fx)) assert.equal(typeof fx[name], 'function');
});

test('backdropKind follows the system version, whatever the arguments', () => {
  const cases = [
    [[14, 2, 0], 'blur'],
    [[15, 6, 1], 'blur'],
    [[25, 9, 9], 'blur'],
    [[26, 0, 0], 'glass'],
    [[26, 1, 0], 'glass'],
    [[27, 0, 0], 'glass'],
  ];
  for (const [version, kind] of cases) {
    probe.setSystemVersion(...version);
    assert.equal(fx.backdropKind(), kind, `version ${version}`);
    assert.equal(fx.backdropKind(Buffer.alloc(8), 12, 'extra'), kind, `version ${version}`);
  }
});

test('before 26 a blur view with a rounded mask goes behind the content', () => {
  // [arguments after the handle, radius the add-on should use]
  const cases = [
    [[], 0],
    [[0], 0],
    [[12], 12],
    [[2.5], 2.5],
    [['12'], 0],
    [[null], 0],
    [[{}], 0],
    [[12n], 0],
  ];
  probe.setSystemVersion(...BEFORE_GLASS);
  for (const [extra, r] of cases) {
    withWindow((handle) => {
      assert.equal(fx.applyBackdrop(handle, ...extra), 'blur');
      const [backdrop, content, ...rest] = subviews(handle);
      assert.equal(rest.length, 0);
      assert.equal(content.identifier, 'content');
      const { className, identifier, frame, autoresizingMask, material, blendingMode, state, retainCount } = backdrop;
      assert.deepEqual(
        { className, identifier, frame, autoresizingMask, material, blendingMode, state, retainCount },
        {
          className: 'VisualEffectView',
          identifier: BACKDROP_ID,
          frame: BOUNDS,
          autoresizingMask: 18,
          material: 13,
          blendingMode: 0,
          state: 1,
          retainCount: 1,
        },
        `radius argument ${String(extra[0])}`,
      );
      const { id, ...mask } = backdrop.mask;
      assert.deepEqual(mask, {
        width: 2 * r + 1,
        height: 2 * r + 1,
        flipped: false,
        hasDrawingHandler: true,
        capInsets: { top: r, left: r, bottom: r, right: r },
        resizingMode: 1,
        retainCount: 1,
      });
      assert.equal(backdrop.appearance, undefined);
    });
  }
});

test("the mask's drawing handler fills a black rounded rect of radius r over the rect it is asked to draw", () => {
  probe.setSystemVersion(...BEFORE_GLASS);
  for (const r of [0, 12]) {
    withWindow((handle) => {
      fx.applyBackdrop(handle, r);
      const [backdrop] = backdropsOf(handle);
      const side = 2 * r + 1;
      for (const rect of [{ x: 0, y: 0, width: side, height: side }, { x: 0, y: 0, width: 300, height: 120 }]) {
        assert.deepEqual(probe.drawMask(backdrop.id, rect), {
          ok: true,
          fills: [{ rect, xRadius: r, yRadius: r, color: 'black' }],
        });
      }
    });
  }
});

test('on 26 and later a dark glass view with the corner radius and no mask', () => {
  for (const version of [GLASS, [27, 1, 0]]) {
    probe.setSystemVersion(...version);
    for (const r of [0, 12]) {
      withWindow((handle) => {
        assert.equal(fx.applyBackdrop(handle, r), 'glass');
        const [backdrop, content] = subviews(handle);
        assert.equal(content.identifier, 'content');
        const { className, identifier, frame, autoresizingMask, style, cornerRadius, retainCount, mask } = backdrop;
        assert.deepEqual(
          { className, identifier, frame, autoresizingMask, style, cornerRadius, retainCount, mask },
          {
            className: 'GlassEffectView',
            identifier: BACKDROP_ID,
            frame: BOUNDS,
            autoresizingMask: 18,
            style: 0,
            cornerRadius: r,
            retainCount: 1,
            mask: undefined,
          },
        );
        assert.equal(backdrop.appearance.name, 'NSAppearanceNameDarkAqua');
      });
    }
  }
});

test('applying twice leaves one backdrop, the second, rearmost; the first is freed', () => {
  probe.setSystemVersion(...BEFORE_GLASS);
  withWindow((handle) => {
    probe.addSubview(handle, 'toolbar');
    fx.applyBackdrop(handle, 4);
    const [first] = backdropsOf(handle);
    assert.equal(fx.applyBackdrop(handle, 8), 'blur');
    const views = subviews(handle);
    assert.deepEqual(views.map((v) => v.identifier), [BACKDROP_ID, 'content', 'toolbar']);
    assert.notEqual(views[0].id, first.id);
    assert.equal(views[0].mask.width, 17);
    assert.equal(probe.isAlive(first.id), false);
    assert.equal(probe.isAlive(first.mask.id), false);

    // A change of system between calls swaps the kind, still one backdrop.
    probe.setSystemVersion(...GLASS);
    const blur = views[0];
    assert.equal(fx.applyBackdrop(handle, 8), 'glass');
    const after = subviews(handle);
    assert.deepEqual(after.map((v) => [v.identifier, v.className]), [
      [BACKDROP_ID, 'GlassEffectView'],
      ['content', 'View'],
      ['toolbar', 'View'],
    ]);
    assert.equal(probe.isAlive(blur.id), false);
  });
});

test('an unusable handle gives null and undefined, throws nothing and changes nothing', () => {
  probe.setSystemVersion(...BEFORE_GLASS);
  withWindow((handle) => {
    fx.applyBackdrop(handle, 6);
    const before = probe.describeView(handle);
    const liveBefore = probe.liveObjectCount();
    const cases = [
      ['no argument', []],
      ['empty buffer', [Buffer.alloc(0)]],
      ['4-byte buffer', [Buffer.alloc(4)]],
      ['first 7 bytes of a real handle', [handle.subarray(0, 7)]],
      ['8 zero bytes', [Buffer.alloc(8)]],
      ['a string', ['handle']],
      ['a number', [42]],
      ['a symbol', [Symbol('handle')]],
      ['null', [null]],
      ['undefined', [undefined]],
      ['an object', [{ handle }]],
    ];
    for (const [name, args] of cases) {
      assert.equal(fx.applyBackdrop(...args), null, name);
      if (args.length) assert.equal(fx.applyBackdrop(args[0], 12), null, name);
      assert.equal(fx.removeBackdrop(...args), undefined, name);
    }
    assert.deepEqual(probe.describeView(handle), before);
    assert.equal(probe.liveObjectCount(), liveBefore);
  });
});

test('a handle buffer longer than 8 bytes is read by its first 8', () => {
  probe.setSystemVersion(...BEFORE_GLASS);
  withWindow((handle) => {
    const long = Buffer.concat([handle, Buffer.from([0xff, 0xff, 0xff, 0xff])]);
    assert.equal(fx.applyBackdrop(long, 3), 'blur');
    assert.equal(backdropsOf(handle).length, 1);
    assert.equal(fx.removeBackdrop(long), undefined);
    assert.equal(backdropsOf(handle).length, 0);
  });
});

test('removeBackdrop removes every direct subview with the identifier and nothing else', () => {
  withWindow((handle) => {
    const nested = probe.addSubview(handle, 'other');
    probe.addSubview(nested, BACKDROP_ID);
    const foreign = [probe.addSubview(handle, BACKDROP_ID), probe.addSubview(handle, BACKDROP_ID)];
    probe.addSubview(handle);
    const foreignIds = foreign.map((h) => probe.describeView(h).id);

    assert.equal(fx.removeBackdrop(handle), undefined);
    const views = subviews(handle);
    assert.deepEqual(views.map((v) => v.identifier), ['content', 'other', '']);
    assert.deepEqual(views[1].subviews.map((v) => v.identifier), [BACKDROP_ID]);
    for (const id of foreignIds) assert.equal(probe.isAlive(id), false);

    // Nothing left to remove: nothing changes.
    const before = probe.describeView(handle);
    assert.equal(fx.removeBackdrop(handle), undefined);
    assert.deepEqual(probe.describeView(handle), before);
  });
});

test("the backdrop is freed on removal and the window's view keeps its reference count", () => {
  for (const version of [BEFORE_GLASS, GLASS]) {
    probe.setSystemVersion(...version);
    withWindow((handle) => {
      const liveBefore = probe.liveObjectCount();
      const countBefore = probe.describeView(handle).retainCount;
      fx.applyBackdrop(handle, 12);
      assert.equal(probe.describeView(handle).retainCount, countBefore);
      const [backdrop] = backdropsOf(handle);
      const owned = [backdrop.id, (backdrop.mask ?? backdrop.appearance).id];
      for (const id of owned) assert.equal(probe.isAlive(id), true);

      fx.removeBackdrop(handle);
      assert.equal(probe.describeView(handle).retainCount, countBefore);
      for (const id of owned) assert.equal(probe.isAlive(id), false, `version ${version}`);
      assert.equal(probe.liveObjectCount(), liveBefore);
    });
  }
});

test("a backdrop goes with its window's view", () => {
  probe.setSystemVersion(...BEFORE_GLASS);
  const liveBefore = probe.liveObjectCount();
  const handle = probe.createWindowView(FRAME);
  const windowId = probe.describeView(handle).id;
  fx.applyBackdrop(handle, 12);
  const [backdrop] = backdropsOf(handle);
  probe.releaseWindowView(handle);
  for (const id of [windowId, backdrop.id, backdrop.mask.id]) assert.equal(probe.isAlive(id), false);
  assert.equal(probe.liveObjectCount(), liveBefore);
});
