// The page's entry: boots when the page has its application element.

import '../styles/main.css';
import { Boot } from './boot';
import { installScreens } from './screens';

const root = document.getElementById('app');
if (root) {
  installScreens();
  void new Boot(root).run();
}
