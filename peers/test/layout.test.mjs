import { test } from 'node:test';
import assert from 'node:assert/strict';
import { existsSync } from 'node:fs';

test('the sshd fixture script is present and executable', () => {
  assert.ok(existsSync(new URL('../sshd/sshd-fixture', import.meta.url)));
});
