import { createApp } from 'vue';
import App from './App.vue';
import { i18n } from './i18n.js';
import './style.css';

createApp(App).use(i18n).mount('#app');

// No web view context menu anywhere in the panel.
document.addEventListener('DOMContentLoaded', () => {
  document.addEventListener('contextmenu', (event) => event.preventDefault());
});
