// The page reads the router's JSON, which writes non-finite reals as bare NaN and Infinity words.
import assert from 'node:assert/strict';
import { createRequire } from 'node:module';
import { test } from 'node:test';

const require = createRequire(import.meta.url);
const { parseView } = require('../../static/json_loose.js');

test('views as the router writes them', () => {
  const cases = [
    ['{"a": 1, "b": [2.5, null]}', { a: 1, b: [2.5, null] }],
    ['{"IORSH_AI_VAL_00": NaN, "x": -Infinity, "y": [Infinity]}', { IORSH_AI_VAL_00: 'NaN', x: '-Infinity', y: ['Infinity'] }],
    ['NaN', 'NaN'],
    // The words inside texts stay as they are, escaped quotes included.
    ['{"NaN": "Infinity \\" NaN", "k": NaN}', { NaN: 'Infinity " NaN', k: 'NaN' }],
    ['["a\\\\", NaN]', ['a\\', 'NaN']],
    ['null', null],
  ];
  for (const [text, want] of cases) assert.deepEqual(parseView(text), want, text);
});

test('text that is no JSON is refused', () => {
  for (const text of ['', '{"a": nan}', '{"a": 1', 'Infinityx']) assert.throws(() => parseView(text), SyntaxError, text);
});
